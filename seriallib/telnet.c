/* Telnet parser, escaping and client session; see telnet.h. */
#include "seriallib/telnet.h"

#include <string.h>

/* Parser states: kData for plain bytes, kAfterIac after one IAC, kAfterVerb waiting for the option
   byte after WILL, WONT, DO or DONT, kSubOption for the option byte after IAC SB, kSubData for its
   payload, and kSubIac after an IAC inside that payload; kData is zero, so a zeroed parser starts
   in data. */
enum ParserState { kData = 0, kAfterIac, kAfterVerb, kSubOption, kSubData, kSubIac };

void telnetParserInit(struct TelnetParser* parser)
{
    /* Zeroing sets the state to kData and clears the remembered verb, option, payload length and
       truncation flag. */
    memset(parser, 0, sizeof *parser);
}

/* A byte after IAC, outside a subnegotiation. */
static enum TelnetEventKind afterIac(struct TelnetParser* p, unsigned char byte,
                                     struct TelnetEvent* event)
{
    /* IAC IAC yields one data byte 255, a negotiation verb is kept until its option byte arrives,
       SB opens a subnegotiation, and any other byte is reported as a bare command with that byte
       in verb. */
    switch (byte) {
    case kTelnetIac:
        p->state = kData;
        event->kind = kTelnetData;
        event->byte = kTelnetIac;
        return kTelnetData;
    case kTelnetWill:
    case kTelnetWont:
    case kTelnetDo:
    case kTelnetDont:
        p->verb = byte;
        p->state = kAfterVerb;
        return kTelnetNothing;
    case kTelnetSb:
        p->state = kSubOption;
        return kTelnetNothing;
    case kTelnetSe:
        /* An end of subnegotiation that none began: nothing to end. */
        p->state = kData;
        return kTelnetNothing;
    default:
        p->state = kData;
        event->kind = kTelnetCommand;
        event->verb = byte;
        return kTelnetCommand;
    }
}

enum TelnetEventKind telnetParserPush(struct TelnetParser* p, unsigned char byte,
                                      struct TelnetEvent* event)
{
    /* The event is cleared on every push, so fields the returned kind does not set read as zero. */
    memset(event, 0, sizeof *event);
    switch (p->state) {
    case kData:
        if (byte == kTelnetIac) {
            p->state = kAfterIac;
            return kTelnetNothing;
        }
        event->kind = kTelnetData;
        event->byte = byte;
        return kTelnetData;
    case kAfterIac:
        return afterIac(p, byte, event);
    case kAfterVerb:
        p->state = kData;
        event->kind = kTelnetOption;
        event->verb = p->verb;
        event->option = byte;
        return kTelnetOption;
    /* The first byte after IAC SB names the option; the payload restarts empty for each
       subnegotiation. */
    case kSubOption:
        p->option = byte;
        p->length = 0;
        p->truncated = 0;
        p->state = kSubData;
        return kTelnetNothing;
    case kSubData:
        if (byte == kTelnetIac) {
            p->state = kSubIac;
            return kTelnetNothing;
        }
        break;
    case kSubIac:
        /* IAC SE completes the subnegotiation; payload points into the parser's own buffer, so the
           next subnegotiation's bytes overwrite what the event shows. */
        if (byte == kTelnetSe) {
            p->state = kData;
            event->kind = kTelnetSubnegotiation;
            event->option = p->option;
            event->payload = p->payload;
            event->length = p->length;
            event->truncated = p->truncated;
            return kTelnetSubnegotiation;
        }
        if (byte != kTelnetIac) {
            /* IAC and anything but IAC or SE inside a subnegotiation: the
             * sender broke it off. It is dropped, and the byte is read as the
             * command it starts. */
            return afterIac(p, byte, event);
        }
        /* IAC IAC inside a payload stores a single 255 and stays in the payload. */
        p->state = kSubData;
        break;
    default:
        p->state = kData;
        return kTelnetNothing;
    }
    /* A payload byte (a doubled 255 counts once). */
    if (p->length < sizeof p->payload)
        p->payload[p->length++] = byte;
    else
        p->truncated = 1;
    return kTelnetNothing;
}

/* Each 255 is doubled, so out must hold up to 2n bytes; for example {1, 255, 2} becomes {1, 255,
   255, 2} and 4 is returned. */
size_t telnetEscape(const unsigned char* data, size_t n, unsigned char* out)
{
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        out[k++] = data[i];
        if (data[i] == kTelnetIac)
            out[k++] = kTelnetIac;
    }
    return k;
}

/* ---- session --------------------------------------------------------------- */

static int weOffer(unsigned char option)
{
    /* Options we agree to perform when the server sends DO: binary, suppress go-ahead and the COM
       port option. */
    return option == kTelnetBinary || option == kTelnetSuppressGoAhead || option == kTelnetComPort;
}

static int weAccept(unsigned char option)
{
    /* Options the server may perform; the COM port option is not among them, so a server's WILL
       COM-PORT gets DONT. */
    return option == kTelnetBinary || option == kTelnetSuppressGoAhead;
}

static size_t putCommand(unsigned char* out, unsigned char verb, unsigned char option)
{
    out[0] = kTelnetIac;
    out[1] = verb;
    out[2] = option;
    return 3;
}

/* Writes IAC SB COM-PORT code value IAC SE with the value escaped: 6 + n bytes plus one for each
   255 in the value, so 10 bytes for a four-byte baud rate without a 255. */
static size_t putComPort(unsigned char* out, unsigned char code, const unsigned char* value,
                         size_t n)
{
    size_t k = 0;
    out[k++] = kTelnetIac;
    out[k++] = kTelnetSb;
    out[k++] = kTelnetComPort;
    out[k++] = code;
    k += telnetEscape(value, n, out + k);
    out[k++] = kTelnetIac;
    out[k++] = kTelnetSe;
    return k;
}

static unsigned char parityCode(char parity)
{
    /* Parity codes: 'O' gives 2, 'E' gives 3, and any other letter gives 1. */
    return parity == 'O' ? 2 : parity == 'E' ? 3 : 1;
}

/* The settings, then the line controls that are not awaited. */
static size_t putSettings(const struct TelnetLineSettings* s, unsigned char* out)
{
    /* The baud rate goes high byte first: 9600 is 0x00002580, sent as {0, 0, 0x25, 0x80}. */
    const unsigned char baud[4] = {(unsigned char)(s->baud >> 24), (unsigned char)(s->baud >> 16),
                                   (unsigned char)(s->baud >> 8), (unsigned char)s->baud};
    const unsigned char dataSize = (unsigned char)s->dataBits;
    const unsigned char parity = parityCode(s->parity);
    const unsigned char stopSize = (unsigned char)s->stopBits;
    static const unsigned char controls[]
        = {1 /* no flow control */, 8 /* DTR on */, 11 /* RTS on */};
    size_t k = 0;
    k += putComPort(out + k, kComPortSetBaudRate, baud, 4);
    k += putComPort(out + k, kComPortSetDataSize, &dataSize, 1);
    k += putComPort(out + k, kComPortSetParity, &parity, 1);
    k += putComPort(out + k, kComPortSetStopSize, &stopSize, 1);
    for (size_t i = 0; i < sizeof controls; ++i)
        k += putComPort(out + k, kComPortSetControl, &controls[i], 1);
    return k;
}

size_t telnetSessionStart(struct TelnetSession* session, const struct TelnetLineSettings* settings,
                          unsigned char* out)
{
    /* Each option asked for is marked WantYes, so a later DONT or WONT can be told apart as a
       refusal rather than a server's own change; five commands are written, 15 bytes in all. */
    memset(session, 0, sizeof *session);
    telnetParserInit(&session->parser);
    session->settings = *settings;
    session->state = kTelnetNegotiating;
    size_t k = 0;
    session->us[kTelnetBinary] = kTelnetWantYes;
    k += putCommand(out + k, kTelnetWill, kTelnetBinary);
    session->him[kTelnetBinary] = kTelnetWantYes;
    k += putCommand(out + k, kTelnetDo, kTelnetBinary);
    session->us[kTelnetSuppressGoAhead] = kTelnetWantYes;
    k += putCommand(out + k, kTelnetWill, kTelnetSuppressGoAhead);
    session->him[kTelnetSuppressGoAhead] = kTelnetWantYes;
    k += putCommand(out + k, kTelnetDo, kTelnetSuppressGoAhead);
    session->us[kTelnetComPort] = kTelnetWantYes;
    k += putCommand(out + k, kTelnetWill, kTelnetComPort);
    return k;
}

/* Only a negotiating session can be refused, so the first reason is kept and a ready session is
   never turned back. */
static void refuse(struct TelnetSession* s, const char* why)
{
    if (s->state == kTelnetNegotiating) {
        s->state = kTelnetRefused;
        s->refusal = why;
    }
}

static const char* refusalOf(unsigned char option, int ours)
{
    /* Only refusals of the COM port option or of binary mode end negotiation; a refused suppress
       go-ahead gives NULL and is tolerated. */
    if (option == kTelnetComPort)
        return "server refused the COM port option (not an RFC 2217 port?)";
    if (option == kTelnetBinary)
        return ours ? "server refused binary mode from us" : "server refused binary mode to us";
    return NULL;
}

static size_t onOption(struct TelnetSession* s, unsigned char verb, unsigned char option,
                       unsigned char* out)
{
    size_t k = 0;
    unsigned char* us = &s->us[option];
    unsigned char* him = &s->him[option];
    switch (verb) {
    case kTelnetDo:
        if (!weOffer(option))
            return putCommand(out, kTelnetWont, option);
        /* A DO we did not ask for (No) is answered with WILL; in WantYes it answers our own WILL
           and needs no reply. */
        if (*us == kTelnetNo)
            k = putCommand(out, kTelnetWill, option);
        *us = kTelnetYes;
        /* The settings follow the first DO COM-PORT only once per session, so a repeated DO does
           not send them again. */
        if (option == kTelnetComPort && !s->settingsSent) {
            k += putSettings(&s->settings, out + k);
            s->settingsSent = 1;
        }
        return k;
    case kTelnetDont:
        /* A DONT for an option we perform is acknowledged with WONT; one that meets our pending
           WILL is a refusal. */
        if (*us == kTelnetYes)
            k = putCommand(out, kTelnetWont, option);
        else if (*us == kTelnetWantYes && refusalOf(option, 1))
            refuse(s, refusalOf(option, 1));
        *us = kTelnetNo;
        return k;
    case kTelnetWill:
        if (!weAccept(option))
            return putCommand(out, kTelnetDont, option);
        if (*him == kTelnetNo)
            k = putCommand(out, kTelnetDo, option);
        *him = kTelnetYes;
        return k;
    case kTelnetWont:
        /* The same rule for the server's side: WONT for an enabled option is acknowledged with
           DONT, and one that meets our pending DO is a refusal. */
        if (*him == kTelnetYes)
            k = putCommand(out, kTelnetDont, option);
        else if (*him == kTelnetWantYes && refusalOf(option, 0))
            refuse(s, refusalOf(option, 0));
        *him = kTelnetNo;
        return k;
    default:
        return 0;
    }
}

static void onComPort(struct TelnetSession* s, const unsigned char* p, size_t n)
{
    if (n < 2)
        return;
    /* The server answers with the command code plus kComPortServerOffset; p[0] is that code and
       the value follows, so payloads shorter than 2 bytes, or shorter than 5 for the baud rate,
       are ignored. */
    const int code = p[0] - kComPortServerOffset;
    int matches;
    const char* why;
    switch (code) {
    case kComPortSetBaudRate:
        if (n < 5)
            return;
        /* Every full-length baud answer is counted, whether or not it matches. */
        s->baudAnswers += 1;
        matches = (((uint32_t)p[1] << 24) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 8) | p[4])
            == s->settings.baud;
        why = "server set another baud rate";
        break;
    case kComPortSetDataSize:
        matches = p[1] == s->settings.dataBits;
        why = "server set another data size";
        break;
    case kComPortSetParity:
        matches = p[1] == parityCode(s->settings.parity);
        why = "server set another parity";
        break;
    case kComPortSetStopSize:
        matches = p[1] == s->settings.stopBits;
        why = "server set other stop bits";
        break;
    default:
        return; /* line state, modem state, flow control notices: not needed here */
    }
    /* A matching answer sets the bit of its code, and a differing one refuses the session with
       that reason. */
    if (matches)
        s->acknowledged |= 1 << code;
    else
        refuse(s, why);
}

static void checkReady(struct TelnetSession* s)
{
    /* Only the four setting codes ever set bits in acknowledged, so equality means all four were
       confirmed. */
    const int allSettings = (1 << kComPortSetBaudRate) | (1 << kComPortSetDataSize)
        | (1 << kComPortSetParity) | (1 << kComPortSetStopSize);
    /* Ready needs binary mode both ways, our COM port option on and all four settings
       acknowledged; suppress go-ahead is not required. */
    if (s->state == kTelnetNegotiating && s->us[kTelnetBinary] == kTelnetYes
        && s->him[kTelnetBinary] == kTelnetYes && s->us[kTelnetComPort] == kTelnetYes
        && s->acknowledged == allSettings)
        s->state = kTelnetReady;
}

void telnetSessionReceive(struct TelnetSession* s, const unsigned char* in, size_t n,
                          unsigned char* data, size_t* dataLength, unsigned char* replies,
                          size_t* replyLength)
{
    /* Data bytes never outnumber input bytes, so data needs room for n; replies grow by the
       commands and settings onOption writes. */
    size_t d = 0, r = 0;
    for (size_t i = 0; i < n; ++i) {
        struct TelnetEvent e;
        switch (telnetParserPush(&s->parser, in[i], &e)) {
        case kTelnetData:
            data[d++] = e.byte;
            break;
        case kTelnetOption:
            r += onOption(s, e.verb, e.option, replies + r);
            /* Ready is decided at the command that completes it, not at the
             * end of the read: a refusal that comes later must not count, however
             * the server's bytes were split into reads. */
            checkReady(s);
            break;
        case kTelnetSubnegotiation:
            /* A truncated COM port payload is ignored, since its value could not be read whole. */
            if (e.option == kTelnetComPort && !e.truncated)
                onComPort(s, e.payload, e.length);
            checkReady(s);
            break;
        default:
            break;
        }
    }
    *dataLength = d;
    *replyLength = r;
}

size_t telnetBaudQuery(unsigned char* out)
{
    /* SET-BAUDRATE with a zero value asks the server for its current rate, as RFC 2217 defines;
       the message is 10 bytes. */
    const unsigned char query[kTelnetBaudQueryLength]
        = {kTelnetIac, kTelnetSb,  kTelnetComPort, kComPortSetBaudRate, 0, 0, 0,
           0,          kTelnetIac, kTelnetSe};
    memcpy(out, query, sizeof query);
    return sizeof query;
}
