// Why a relay connection could not be opened or broke, by what happened
// rather than by the printed message: the operating system's messages are
// localized on Windows, so their words cannot decide anything.
#pragma once

#include <string>

namespace nimbra::session {

struct WsError {
  enum class Class {
    Refused,     // nothing listens at the address (or a firewall says so)
    Reset,       // the peer dropped the TCP connection
    HttpStatus,  // the upgrade was answered with `http_status` instead of 101
    Tls,         // handshake failed or the certificate was not trusted for the name
    TimedOut,    // the connect limit passed
    Other,       // name resolution, a broken handshake, anything else
  };
  Class error_class = Class::Other;
  int http_status = 0;  // HttpStatus only
  std::string text;     // for people: the backend's own message
};

}  // namespace nimbra::session
