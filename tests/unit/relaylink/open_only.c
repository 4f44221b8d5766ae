/* A serial library that lacks three of its four routines, to test the binding. */
#include <stdint.h>

__attribute__((visibility("default"))) int16_t OPENCOM(const char* modeText)
{
    (void)modeText;
    return 0;
}
