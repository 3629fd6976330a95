// DoWork's conductor: the one place that knows all the client's parts and passes between them.
#pragma once

#include "client.h"

namespace hubclient {

// One DoWork: starts an attempt when due, exchanges with the hub (handing each event the socket
// layer reports to its owner), feeds the queue's window, then looks at the timers.
void do_work(Client* c);

}  // namespace hubclient
