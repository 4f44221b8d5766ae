/* A serial library that lacks SENDBYTE and READBYTE: OPENCOM and CLOSECOM are
 * passed to our real library (REAL_LIBRARY, a full path), so a program can open
 * and set up a real device, and then finds a routine missing. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

static void* real(const char* name)
{
    static void* handle;
    if (!handle)
        handle = dlopen(REAL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    void* address = handle ? dlsym(handle, name) : NULL;
    if (!address) {
        fprintf(stderr, "forwarding library: cannot reach %s in %s\n", name, REAL_LIBRARY);
        abort();
    }
    return address;
}

__attribute__((visibility("default"))) int16_t OPENCOM(const char* modeText)
{
    return ((int16_t(*)(const char*))real("OPENCOM"))(modeText);
}

__attribute__((visibility("default"))) int16_t CLOSECOM(void)
{
    return ((int16_t(*)(void))real("CLOSECOM"))();
}
