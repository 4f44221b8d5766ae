/* The serial library's one port; see port_state.h. */
#include "seriallib/port_state.h"

#include <stdlib.h>

/* wakeFd starts at -1, naming no descriptor; every other field, like g_shared's and g_caller's,
   starts zeroed as statics do. */
static struct PortSettings g_settings = {.wakeFd = -1};
static struct PortShared g_shared;
static struct PortCaller g_caller;
/* The single mutex behind portLock, initialised statically so no setup call is needed. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

const struct PortSettings* portSettings(void)
{
    return &g_settings;
}

struct PortSettings* portSettingsToChange(void)
{
    /* The writer thread reads the settings without the lock, so changing them while it runs is
       refused. */
    if (g_caller.writerRunning)
        abort();
    return &g_settings;
}

struct PortShared* portLock(void)
{
    pthread_mutex_lock(&g_lock);
    return &g_shared;
}

void portUnlock(struct PortShared* shared)
{
    (void)shared;
    pthread_mutex_unlock(&g_lock);
}

struct PortCaller* portCaller(void)
{
    return &g_caller;
}
