// Where a client connects from. The hub's own identities (the owner the scripts log in as, the
// monitor) are admitted only from this machine: a device in the room may reach the hub over the
// network, the scripts never do.
#pragma once

#include <string_view>

namespace hubsim {

// True for a loopback address as the broker shows a client's (numeric, as inet_ntop writes it):
// 127.0.0.0/8, ::1, and 127.x mapped into IPv6 (::ffff:127.0.0.0/104), which a dual-stack listener
// shows for an IPv4 client. Anything else, a malformed or empty text among them, is not.
bool is_loopback_address(std::string_view address);

}  // namespace hubsim
