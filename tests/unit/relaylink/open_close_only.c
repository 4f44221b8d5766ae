/* A serial library with OPENCOM and CLOSECOM only: its port always opens, and
 * CLOSECOM says on standard error that it ran, so a test can see the binding
 * close the port before it ends the program over the missing routines. */
#include <stdint.h>
#include <stdio.h>

__attribute__((visibility("default"))) int16_t OPENCOM(const char* modeText)
{
    (void)modeText;
    return 1;
}

__attribute__((visibility("default"))) int16_t CLOSECOM(void)
{
    fputs("test library: CLOSECOM\n", stderr);
    fflush(stderr);
    return 0;
}
