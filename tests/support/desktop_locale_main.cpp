// main() for GoogleTest programs whose code reads numbers: like a desktop
// program (a QApplication does the same), it first takes the locale from the
// environment, so the German copies of these tests (LC_ALL=de_DE.UTF-8) run
// the code under a comma decimal separator. A locale named in the environment
// that is not installed fails the run instead of passing silently in "C".
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>

int main(int argc, char** argv)
{
    if (std::setlocale(LC_ALL, "") == nullptr) {
        std::fprintf(stderr,
                     "the locale named in the environment (LC_ALL, LANG) is not installed; "
                     "scripts/install-deps.sh generates de_DE.UTF-8\n");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
