// The HTTPS connection (TsslThread): its TLS session over the connection's socket. Touched,
// like every connection, by its loop while it is read and by the thread that serves it.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "net/Connection.h"

namespace dravik {

// An accepted HTTPS connection: the non-blocking TLS handshake on the loop, then the plain
// request over TLS.
class TsslThread final : public TConnection {
 public:
  TsslThread(platform::TUniqueFd handle, TDaemonSettings& settings);
  ~TsslThread() override;
  DRAVIK_CLASS_NAME(TsslThread)

 protected:
  bool OpenTransport() override;
  bool NeedsHandshake() const noexcept override { return true; }
  TIo Handshake() override;
  void HandshakeTimedOut() override;
  std::size_t Receive(char* buffer, std::size_t size, TIo& io) override;
  std::size_t Send(std::string_view bytes, TIo& io) override;
  TIo SendCloseNotify() override;
  void CloseTransport() noexcept override;

 private:
  void LogAcceptError(int code, std::string desc);

  std::shared_ptr<SSL_CTX> ctx_;
  SSL* ssl_ = nullptr;
  bool fatal_ = false;  // a fatal TLS error forbids sending close_notify
};

}  // namespace dravik
