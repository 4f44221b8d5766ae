#ifndef RELAYBENCH_TELNET_H
#define RELAYBENCH_TELNET_H
/*
 * Telnet for serial lines served over the network (the COM port option, as
 * ser2net and labgrid serve them): a byte-by-byte parser, the escaping of data
 * bytes, and the client's side of the negotiation.
 *
 * How it works: on the wire, byte 255 (IAC) starts a command; a data byte 255
 * travels doubled. The parser takes received bytes one at a time, in any
 * split across reads, and gives each data byte (255 undoubled), option
 * command (WILL, WONT, DO, DONT and the option), subnegotiation (IAC SB
 * option ... IAC SE, its payload undoubled) and other command.
 *
 * The session asks for binary mode both ways, suppress-go-ahead both ways and
 * the COM port option on our side. Once the server accepts the COM port
 * option it sends the line settings (baud rate, data size, parity, stop
 * size) and, without waiting for any answer, no flow control, DTR on and RTS
 * on: a server on a pseudo-terminal cannot set those lines and ser2net does
 * not answer them. The session is ready when binary mode holds both ways and
 * the server acknowledged all four settings with the values asked for. Every
 * other option is refused (DONT to WILL, WONT to DO); an option is answered
 * only when its state changes, so two peers never loop.
 */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    kTelnetSe = 240,
    kTelnetNop = 241,
    kTelnetSb = 250,
    kTelnetWill = 251,
    kTelnetWont = 252,
    kTelnetDo = 253,
    kTelnetDont = 254,
    kTelnetIac = 255,

    kTelnetBinary = 0,
    kTelnetSuppressGoAhead = 3,
    kTelnetComPort = 44,

    /* COM port option commands, client to server; the server answers with
     * the same code + 100. */
    kComPortSetBaudRate = 1,
    kComPortSetDataSize = 2,
    kComPortSetParity = 3,
    kComPortSetStopSize = 4,
    kComPortSetControl = 5,
    kComPortServerOffset = 100,

    /* Longest subnegotiation payload kept; a longer one is taken as truncated. */
    kTelnetMaxSubnegotiation = 64
};

/* ---- parser -------------------------------------------------------------- */

enum TelnetEventKind {
    kTelnetNothing = 0, /* the byte was part of a command not yet complete */
    kTelnetData, /* byte: one data byte */
    kTelnetOption, /* verb: WILL, WONT, DO or DONT; option */
    kTelnetSubnegotiation, /* option; payload, length; truncated */
    kTelnetCommand /* verb: a command other than the above (NOP, GA, ...) */
};

struct TelnetEvent {
    enum TelnetEventKind kind;
    unsigned char byte;
    unsigned char verb;
    unsigned char option;
    const unsigned char* payload; /* valid until the next push */
    size_t length;
    int truncated;
};

struct TelnetParser {
    int state;
    unsigned char verb;
    unsigned char option;
    unsigned char payload[kTelnetMaxSubnegotiation];
    size_t length;
    int truncated;
};

void telnetParserInit(struct TelnetParser* parser);

/* Takes one received byte; gives what it completes (also in *event). */
enum TelnetEventKind telnetParserPush(struct TelnetParser* parser, unsigned char byte,
                                      struct TelnetEvent* event);

/* Copies n data bytes to out with every 255 doubled; out needs room for 2n.
 * Gives the number of bytes written. */
size_t telnetEscape(const unsigned char* data, size_t n, unsigned char* out);

/* ---- client session ------------------------------------------------------ */

struct TelnetLineSettings {
    uint32_t baud;
    int dataBits; /* 5..8 */
    char parity; /* 'N', 'O' or 'E' */
    int stopBits; /* 1 or 2 */
};

enum TelnetOptionState { kTelnetNo = 0, kTelnetYes, kTelnetWantYes };

enum TelnetSessionState { kTelnetNegotiating = 0, kTelnetReady, kTelnetRefused };

struct TelnetSession {
    struct TelnetParser parser;
    struct TelnetLineSettings settings;
    unsigned char us[256]; /* TelnetOptionState of each option on our side */
    unsigned char him[256]; /* ... and on the server's side */
    int settingsSent;
    int acknowledged; /* bit k: the answer to setting k (1..4) came, with our value */
    enum TelnetSessionState state;
    const char* refusal; /* why, when the state is kTelnetRefused */
    unsigned long baudAnswers; /* the server's baud rate reports so far */
};

/* Room for the opening requests plus the settings, escaped. */
enum { kTelnetOpeningRoom = 128 };

/* Starts a session for these settings and writes the opening requests to out
 * (room kTelnetOpeningRoom); gives their length. */
size_t telnetSessionStart(struct TelnetSession* session, const struct TelnetLineSettings* settings,
                          unsigned char* out);

/* Room for a baud rate query. */
enum { kTelnetBaudQueryLength = 10 };

/* Writes the query for the line's baud rate (SET-BAUDRATE with 0) to out
 * (room kTelnetBaudQueryLength); gives its length. A server answers it in
 * turn with the stream it reads, so its answer says that the server has
 * read every byte sent before it (counted in baudAnswers). */
size_t telnetBaudQuery(unsigned char* out);

/* Takes n received bytes. Data bytes go to data (room n) and their count to
 * *dataLength; the answers due go to replies and their count to *replyLength.
 * Replies need room n + kTelnetOpeningRoom (an answer is never longer than the
 * command it answers, and the settings go out once, on acceptance). */
void telnetSessionReceive(struct TelnetSession* session, const unsigned char* in, size_t n,
                          unsigned char* data, size_t* dataLength, unsigned char* replies,
                          size_t* replyLength);

#ifdef __cplusplus
}
#endif

#endif
