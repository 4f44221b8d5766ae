/* A serial library (built as libTALVO.so and libMERIK.so in a folder of its
 * own) whose line goes away and comes back when the test says so, as a
 * library that reopens a hung-up line reports it: the folder named by
 * RELAYBENCH_TEST_LINE_DIR holds "state" ("up|away|gone LOSSES RETURNS"),
 * which LINEREPORT reports and which decides whether a byte goes out;
 * "answers", the four bytes that answer the query bytes 32..35; "sent", to
 * which every byte that went out is appended; and "looked", which grows by
 * a byte at each LINEREPORT, so a test sees that the tool watches the line
 * (past its query round's own look). So a test can take a line
 * away and back at a moment of its choosing and see what relayctl sent
 * after the return, which a real reconnect shows only with its own timing. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct SerialLineReport {
    uint32_t size;
    int32_t state;
    uint64_t accepted, sent, lost;
    int64_t lineFreeNs;
    uint32_t losses, returns;
    int64_t changedNs;
};

static uint64_t accepted;
static int lastQuery = -1;

static void pathOf(const char* name, char* out, size_t size)
{
    const char* dir = getenv("RELAYBENCH_TEST_LINE_DIR");
    snprintf(out, size, "%s/%s", dir ? dir : ".", name);
}

/* 1 up, 2 away, 3 gone, as the library's states. */
static int lineState(unsigned* losses, unsigned* returns)
{
    char path[4096], word[16] = "up";
    pathOf("state", path, sizeof path);
    *losses = *returns = 0;
    FILE* f = fopen(path, "r");
    if (f) {
        if (fscanf(f, "%15s %u %u", word, losses, returns) < 1)
            strcpy(word, "up");
        fclose(f);
    }
    return strcmp(word, "away") == 0 ? 2 : strcmp(word, "gone") == 0 ? 3 : 1;
}

__attribute__((visibility("default"))) int16_t OPENCOM(const char* modeText)
{
    (void)modeText;
    accepted = 0;
    lastQuery = -1;
    return 1;
}

__attribute__((visibility("default"))) int16_t CLOSECOM(void)
{
    return 0;
}

__attribute__((visibility("default"))) int16_t SENDBYTE(int16_t value)
{
    unsigned losses, returns;
    if (value < 0 || value > 255 || lineState(&losses, &returns) != 1)
        return -1;
    ++accepted;
    char path[4096];
    pathOf("sent", path, sizeof path);
    FILE* f = fopen(path, "ab");
    if (f) {
        fputc(value, f);
        fclose(f);
    }
    lastQuery = value >= 32 && value <= 35 ? value : -1;
    return 0;
}

__attribute__((visibility("default"))) int16_t READBYTE(void)
{
    unsigned losses, returns;
    const int query = lastQuery;
    lastQuery = -1;
    if (query < 0 || lineState(&losses, &returns) != 1)
        return -1;
    char path[4096];
    unsigned char answers[4] = {0, 0, 0, 0};
    pathOf("answers", path, sizeof path);
    FILE* f = fopen(path, "rb");
    if (f) {
        if (fread(answers, 1, 4, f) != 4)
            memset(answers, 0, sizeof answers);
        fclose(f);
    }
    return answers[query - 32];
}

__attribute__((visibility("default"))) int16_t LINEREPORT(struct SerialLineReport* report)
{
    struct SerialLineReport filled;
    unsigned losses, returns;
    memset(&filled, 0, sizeof filled);
    filled.size = report->size;
    filled.state = lineState(&losses, &returns);
    char path[4096];
    pathOf("looked", path, sizeof path);
    FILE* f = fopen(path, "ab");
    if (f) {
        fputc('.', f);
        fclose(f);
    }
    filled.accepted = filled.sent = accepted;
    filled.losses = losses;
    filled.returns = returns;
    memcpy(report, &filled, report->size < sizeof filled ? report->size : sizeof filled);
    return 0;
}

__attribute__((visibility("default"))) int16_t DRAINCOM(int32_t timeoutMs)
{
    unsigned losses, returns;
    (void)timeoutMs;
    return lineState(&losses, &returns) == 1 ? 0 : -1;
}
