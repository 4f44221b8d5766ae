// The source of the libraries that own the precompiled headers shared by the
// test programs (tests/CMakeLists.txt): empty, the header is what is built.
