// The hub's one table of device connections: a device's client, when it logged in, the expiry of
// the token it logged in with, the inboxes it has subscribed to, and whether the hub has cut it off. An entry is made
// when a login succeeds and ends when the broker reports the connection's end.
//
// The broker's events name a connection by its client handle, so that is the table's key. The
// owner's requests and the hub's cuts name a device by its id. While a device logs in again with
// an id whose connection is still open (the broker closes the older one right after), both entries
// exist for a moment: the newest login of an id is its current connection, the one the owner's
// requests reach and the hub cuts; the older one is left to the broker to close, so that cutting it
// by its id never cuts the new one.
//
// A publish check for a client with no entry is that of a will message: the broker publishes it
// after the connection's end, on the client's behalf.
//
// The table also counts the connections of each address, for the share one address may hold
// (default_connections_per_address): the broker's own connection limit is per listener, so one
// laptop that filled it would keep every honest device out.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "wall_time.h"

namespace hubsim {

// The device connections one address beyond the loopback may hold at once: a whole class's devices
// (about 30) run from one student's machine, twice over. The teacher's own machine (the loopback)
// is not bounded. plugin_opt_connections_per_address sets another, 1 to max_connections_per_address.
constexpr std::size_t default_connections_per_address = 64;
constexpr std::size_t max_connections_per_address = 100000;

// The broker's handle of a client connection; never looked into.
using ClientKey = const void*;

struct Connection {
  std::string device_id;
  std::int64_t token_expiry = 0;  // seconds since 1970
  unsigned subscribed = 0;        // Inbox bits (topics.h)
  std::uint64_t login = 0;        // the order of logins: the highest of an id is its current connection
  bool cut = false;               // the hub has asked the broker to close it
  WallTime logged_in{};
  std::string address;  // as the broker shows it
};

class Connections {
 public:
  // A login that succeeded. A handle the broker reuses for a new connection starts a new entry.
  void opened(ClientKey client, const std::string& device_id, std::int64_t token_expiry, WallTime logged_in,
              const std::string& address = "");
  // The connection's end.
  void closed(ClientKey client);

  Connection* of(ClientKey client);
  // The current connection of a device (its newest login), null when it has none.
  const Connection* current(const std::string& device_id) const;
  bool is_current(const Connection& connection) const;

  // The current connections, each with the decision `cut` returns for it (a reason, or empty to
  // keep it): those cut are marked, so that each is cut once. Gives the ids cut, with their reasons.
  template <typename Decide>
  std::vector<std::pair<std::string, std::string>> cut_where(Decide decide) {
    std::vector<std::pair<std::string, std::string>> cuts;
    for (auto& [client, connection] : table_) {
      if (connection.cut || !is_current(connection)) continue;
      std::string reason = decide(connection);
      if (reason.empty()) continue;
      connection.cut = true;
      cuts.emplace_back(connection.device_id, std::move(reason));
    }
    return cuts;
  }

  std::size_t size() const { return table_.size(); }
  // The connections open from this address.
  std::size_t from(const std::string& address) const;

 private:
  std::map<ClientKey, Connection> table_;
  std::map<std::string, ClientKey> current_;  // device id -> its newest login's client
  std::map<std::string, std::size_t> per_address_;  // address -> its entries, none at 0
  std::uint64_t logins_ = 0;
};

}  // namespace hubsim
