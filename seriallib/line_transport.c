/* The table of transports; see line_transport.h. */
#include "seriallib/line_transport.h"

#include "seriallib/device_line.h"
#include "seriallib/network_line.h"

/* In the order they are asked: a device claims every name, so it comes last. */
static const struct LineTransport* const kTransports[] = {&kNetworkLine, &kDeviceLine};

const struct LineTransport* lineTransportFor(const char* name)
{
    for (size_t i = 0; i < sizeof kTransports / sizeof kTransports[0]; ++i)
        if (kTransports[i]->claims(name))
            return kTransports[i];
    return &kDeviceLine;
}
