#include <cstddef>
#include <libtelnet.h>

#include "host/telnet_codec.h"

namespace host {

namespace {

const telnet_telopt_t kOptions[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {-1, 0, 0},
};

class TelnetCodec : public Codec {
 public:
  TelnetCodec() { telnet_ = telnet_init(kOptions, &TelnetCodec::event, 0, this); }
  ~TelnetCodec() override { telnet_free(telnet_); }

  void start(std::string& toWire) override {
    wire_ = &toWire;
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_ECHO);
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_SGA);
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_BINARY);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_BINARY);
    wire_ = nullptr;
  }

  void decode(const uint8_t* bytes, size_t n, std::string& data, std::string& toWire) override {
    data_ = &data;
    wire_ = &toWire;
    telnet_recv(telnet_, reinterpret_cast<const char*>(bytes), n);
    data_ = nullptr;
    wire_ = nullptr;
    if (broken_) {  // a protocol error: start over with a fresh state
      telnet_free(telnet_);
      telnet_ = telnet_init(kOptions, &TelnetCodec::event, 0, this);
      broken_ = false;
    }
  }

  void encode(const uint8_t* bytes, size_t n, std::string& toWire) override {
    wire_ = &toWire;
    telnet_send(telnet_, reinterpret_cast<const char*>(bytes), n);
    wire_ = nullptr;
  }

  void setTransparent(bool on) override {
    transparent_ = on;
    afterCr_ = false;
  }
  bool isTelnet() const override { return true; }

 private:
  static void event(telnet_t*, telnet_event_t* ev, void* self) { static_cast<TelnetCodec*>(self)->on(ev); }

  void on(telnet_event_t* ev) {
    switch (ev->type) {
      case TELNET_EV_DATA:
        if (data_) take(reinterpret_cast<const uint8_t*>(ev->data.buffer), ev->data.size);
        break;
      case TELNET_EV_SEND:
        if (wire_) wire_->append(ev->data.buffer, ev->data.size);
        break;
      case TELNET_EV_ERROR:
        if (ev->error.errcode != TELNET_EOK) broken_ = true;
        break;
      default:
        break;
    }
  }

  void take(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      uint8_t b = p[i];
      if (!transparent_) {
        if (afterCr_) {
          afterCr_ = false;
          if (b == 0 || b == '\n') continue;  // CR NUL and CR LF are CR
        }
        if (b == '\r') afterCr_ = true;
      }
      data_->push_back(char(b));
    }
  }

  telnet_t* telnet_ = nullptr;
  std::string* data_ = nullptr;
  std::string* wire_ = nullptr;
  bool transparent_ = false;
  bool afterCr_ = false;
  bool broken_ = false;
};

}  // namespace

std::unique_ptr<Codec> makeTelnetCodec() { return std::make_unique<TelnetCodec>(); }

}  // namespace host
