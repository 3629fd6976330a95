// A scripted MQTT 3.1.1 server over TLS for the device client's tests, on a thread of the test
// program: it answers CONNECT with a chosen CONNACK code (the local hub's broker cannot send 2, 3
// or 5), acknowledges PUBLISH, and closes the connection on a PUBLISH whose topic holds a chosen
// text. Every event is a line in a log file:
//   connection sni=<server name>      tls failed
//   CONNECT -> <code>                 PUBLISH dup=<0|1> id=<n> topic=<topic> -> <acked|cut|held>
//   DISCONNECT
// The client's packets come in order, so once DISCONNECT is logged, everything the client sent on
// that connection before it is too.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

struct ssl_ctx_st;

namespace hubtest {

struct PeerScript {
  int connack_code = 0;
  std::string cut_on;      // a PUBLISH whose topic holds this closes the connection (empty: none)
  bool hold_acks = false;  // acknowledge no PUBLISH at all (logged "-> held")
};

class ScriptedPeer {
 public:
  ScriptedPeer() = default;
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;
  // Listens on address (numeric) port 8883 with the certificate chain and key given; false
  // when the port cannot be had. The program's shared hub, if it runs, makes way.
  bool start(const std::string& address, const std::string& cert_file, const std::string& key_file,
             const PeerScript& script, const std::string& log_file);
  // Closes the listener and any connection, and ends the thread.
  void stop();
  ~ScriptedPeer() { stop(); }

 private:
  void run();

  PeerScript script_;
  ssl_ctx_st* ctx_ = nullptr;
  int listener_ = -1;
  int log_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex connection_mutex_;
  int connection_ = -1;  // the connection being served, under connection_mutex_
  std::thread thread_;
};

// A CA and a server certificate signed by it for subject_alt_name ("DNS:localhost", ...), made
// with the openssl command in dir: dir/ca.crt, dir/server.crt, dir/server.key.
void make_test_certificates(const std::string& dir, const std::string& subject_alt_name);

}  // namespace hubtest
