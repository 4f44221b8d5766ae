#ifndef RELAYBENCH_LINE_RULES_H
#define RELAYBENCH_LINE_RULES_H
/*
 * The rules of a serial line, written once for C and C++: the mode text the
 * programs give OPENCOM, the speeds termios knows, how long a byte takes on
 * the line, and which device COMn is. The serial library, the simulator, the
 * script checker, relayctl, the Python package and the windows' port buttons
 * all use these, so they never disagree on what a mode means.
 *
 * Mode text: "COMn:BAUD,PARITY,DATA,STOP", no blanks, e.g. "COM1:9600,N,8,2".
 * n is 1..99 and BAUD a speed of the table below, both without sign or
 * leading zero; PARITY is N, E or O (either case); DATA 5..8; STOP 1 or 2.
 *
 * A byte on the line is a start bit, the data bits, a parity bit unless the
 * parity is N, and the stop bits: 11 bits at 9600 8N2 (1.146 ms), 10 at
 * 9600 8N1 (1.042 ms).
 *
 * COMn is the device named by the environment variable RELAYBENCH_COMn when
 * it is set and not empty, else /dev/ttyS(n-1). A name too long for the
 * caller's buffer is refused, never cut.
 *
 * Every function is pure but lineDeviceOf, which reads the environment.
 */
#include <stddef.h>
#include <termios.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    kLineMaxPort = 99,
    kLineModeTextMax = 32 /* room for any mode text this file writes, NUL included */
};

struct LineMode {
    int port; /* n of COMn, 1..99 */
    long baud; /* a speed of the table */
    char parity; /* 'N', 'E' or 'O' */
    int dataBits; /* 5..8 */
    int stopBits; /* 1 or 2 */
};

/* Reads a mode text. Gives 1 and fills *mode (parity upper case), or 0 when
 * the text is not of the form above; *mode is then untouched. */
int lineModeParse(const char* text, struct LineMode* mode);

/* Writes the mode text of *mode into out ("COM1:9600,N,8,2"). Gives its
 * length, or 0 when the mode is not one lineModeParse would give or out has
 * no room (then out holds "" when size > 0). */
size_t lineModeFormat(const struct LineMode* mode, char* out, size_t size);

/* Writes the character frame of *mode into out: data bits, parity letter and
 * stop bits, "8N2". Any values are written as they stand (a line whose
 * settings are read back may have none of the table's). Gives its length, or
 * 0 when out has no room (then out holds "" when size > 0). */
size_t lineFrameFormat(const struct LineMode* mode, char* out, size_t size);

/* The mode text of the programs' own lines: 9600 baud, no parity, 8 data
 * bits and the given stop bits on COMn. */
struct LineMode lineModeStandard(int port, int stopBits);

/* Bits one byte takes on the line: start, data, parity, stop. */
int lineBitsPerByte(const struct LineMode* mode);

/* Nanoseconds one byte takes on the line (rounded down), and n bytes (exact
 * to the nanosecond, rounded down). 0 for a baud rate of 0 or less. */
long long lineByteNs(const struct LineMode* mode);
long long lineTimeNs(const struct LineMode* mode, long long bytes);

/* The termios speed of a baud rate: gives 1 and sets *speed, or 0 when
 * termios has no such speed in the table (50 .. 921600 baud). */
int lineSpeedOf(long baud, speed_t* speed);

/* The baud rate of a termios speed; 0 for B0 or a speed not in the table. */
long lineBaudOf(speed_t speed);

/* The device of COMn: RELAYBENCH_COMn, else /dev/ttyS(n-1), written into
 * buffer. Gives buffer, or NULL when the name does not fit in size bytes;
 * *tooLong then points at the name from the environment (for the message). */
const char* lineDeviceOf(int port, char* buffer, size_t size, const char** tooLong);

#ifdef __cplusplus
}
#endif

#endif
