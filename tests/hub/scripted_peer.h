// A scripted MQTT 3.1.1 server over TLS for the device client's tests, in a child process: it
// answers CONNECT with a chosen CONNACK code (the local hub's broker cannot send 2, 3 or 5),
// acknowledges PUBLISH, and closes the connection on a PUBLISH whose topic holds a chosen text.
// Every event is a line in a log file:
//   connection sni=<server name>      tls failed
//   CONNECT -> <code>                 PUBLISH dup=<0|1> id=<n> topic=<topic> -> <acked|cut|held>
#pragma once

#include <string>

#include <sys/types.h>

namespace hubtest {

struct PeerScript {
  int connack_code = 0;
  std::string cut_on;      // a PUBLISH whose topic holds this closes the connection (empty: none)
  bool hold_acks = false;  // acknowledge no PUBLISH at all (logged "-> held")
};

class ScriptedPeer {
 public:
  // Listens on address (numeric) port 8883 with the certificate chain and key given; false
  // when the port cannot be had.
  bool start(const std::string& address, const std::string& cert_file, const std::string& key_file,
             const PeerScript& script, const std::string& log_file);
  void stop();
  ~ScriptedPeer() { stop(); }

 private:
  pid_t pid_ = -1;
};

// A CA and a server certificate signed by it for subject_alt_name ("DNS:localhost", ...), made
// with the openssl command in dir: dir/ca.crt, dir/server.crt, dir/server.key.
void make_test_certificates(const std::string& dir, const std::string& subject_alt_name);

}  // namespace hubtest
