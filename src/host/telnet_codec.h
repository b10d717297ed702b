// Byte filters between a line's descriptor and the door: raw, or telnet
// through libtelnet (binary, suppress-go-ahead and server echo negotiated,
// commands stripped, 0xFF doubled on the way out, CR NUL and CR LF from the
// caller taken as CR).
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace host {

class Codec {
 public:
  virtual ~Codec() = default;
  // Bytes to send when the connection starts (negotiation).
  virtual void start(std::string& /*toWire*/) {}
  // Wire bytes in: door data appended to `data`, replies to `toWire`.
  virtual void decode(const uint8_t* bytes, size_t n, std::string& data, std::string& toWire) = 0;
  // Door data out, encoded onto `toWire`.
  virtual void encode(const uint8_t* bytes, size_t n, std::string& toWire) = 0;
  // While a transfer program runs, data passes without line-end translation.
  virtual void setTransparent(bool /*on*/) {}
  virtual bool isTelnet() const { return false; }
};

class RawCodec : public Codec {
 public:
  void decode(const uint8_t* bytes, size_t n, std::string& data, std::string&) override {
    data.append(reinterpret_cast<const char*>(bytes), n);
  }
  void encode(const uint8_t* bytes, size_t n, std::string& toWire) override {
    toWire.append(reinterpret_cast<const char*>(bytes), n);
  }
};

std::unique_ptr<Codec> makeTelnetCodec();

}  // namespace host
