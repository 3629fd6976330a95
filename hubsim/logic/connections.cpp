/*
 * Keeps the table of connections, the newest client of each device id and the count per address in
 * step: opened() and closed() are the only methods here that change them, and the others look
 * things up.
 */
#include "connections.h"

namespace hubsim {

void Connections::opened(ClientKey client, const std::string& device_id, std::int64_t token_expiry,
                         WallTime logged_in, const std::string& address) {
  // A handle of a connection whose end went unreported is reused only once that connection is gone.
  closed(client);
  table_[client] = Connection{device_id, token_expiry, 0, ++logins_, false, logged_in, address};
  current_[device_id] = client;
  ++per_address_[address];
}

void Connections::closed(ClientKey client) {
  const auto found = table_.find(client);
  if (found == table_.end()) return;
  const auto current = current_.find(found->second.device_id);
  // When a newer login has taken the id over, current_ names that client, and the older
  // connection's end must leave it alone.
  if (current != current_.end() && current->second == client) current_.erase(current);
  const auto counted = per_address_.find(found->second.address);
  if (counted != per_address_.end() && --counted->second == 0) per_address_.erase(counted);
  table_.erase(found);
}

std::size_t Connections::from(const std::string& address) const {
  const auto found = per_address_.find(address);
  return found != per_address_.end() ? found->second : 0;
}

Connection* Connections::of(ClientKey client) {
  const auto found = table_.find(client);
  return found != table_.end() ? &found->second : nullptr;
}

const Connection* Connections::current(const std::string& device_id) const {
  const auto found = current_.find(device_id);
  if (found == current_.end()) return nullptr;
  // at() finds its entry because closed() drops a client from current_ before it leaves table_.
  return &table_.at(found->second);
}

// Compares login numbers, which are not reused, rather than handles, which the broker may reuse.
bool Connections::is_current(const Connection& connection) const {
  const Connection* current = this->current(connection.device_id);
  return current != nullptr && current->login == connection.login;
}

}  // namespace hubsim
