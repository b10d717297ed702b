#include "host/telnet_codec.h"

#include <libtelnet.h>

#include <cstddef>

namespace host {

namespace {

const telnet_telopt_t kOptions[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {-1, 0, 0},
};

// Subnegotiations of options the door has not agreed to never reach
// libtelnet: a caller cannot switch on, say, decompression of its own input
// (COMPRESS2) by sending `IAC SB 86 IAC SE` unasked. Everything else passes
// unchanged, across reads.
class SubnegotiationFilter {
 public:
  void run(const uint8_t* p, size_t n, std::string& out) {
    for (size_t i = 0; i < n; ++i) step(p[i], out);
  }
  void reset() { state_ = State::Data; }

 private:
  enum class State { Data, Iac, Option, SbOption, SbPass, SbPassIac, SbDrop, SbDropIac };
  static bool agreed(uint8_t /*option*/) { return false; }  // the door agrees to none that has them
  void step(uint8_t b, std::string& out) {
    switch (state_) {
      case State::Data:
        if (b == TELNET_IAC) state_ = State::Iac;
        else out.push_back(char(b));
        return;
      case State::Iac:
        if (b == TELNET_SB) {
          state_ = State::SbOption;
          return;
        }
        out.push_back(char(TELNET_IAC));
        out.push_back(char(b));
        state_ = b >= TELNET_WILL && b <= TELNET_DONT ? State::Option : State::Data;
        return;
      case State::Option:
        out.push_back(char(b));
        state_ = State::Data;
        return;
      case State::SbOption:
        if (agreed(b)) {
          out.push_back(char(TELNET_IAC));
          out.push_back(char(TELNET_SB));
          out.push_back(char(b));
          state_ = State::SbPass;
        } else {
          state_ = b == TELNET_IAC ? State::SbDropIac : State::SbDrop;
        }
        return;
      case State::SbPass:
        out.push_back(char(b));
        if (b == TELNET_IAC) state_ = State::SbPassIac;
        return;
      case State::SbPassIac:
        out.push_back(char(b));
        state_ = b == TELNET_SE ? State::Data : State::SbPass;
        return;
      case State::SbDrop:
        if (b == TELNET_IAC) state_ = State::SbDropIac;
        return;
      case State::SbDropIac: state_ = b == TELNET_SE ? State::Data : State::SbDrop; return;
    }
  }
  State state_ = State::Data;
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
    filtered_.clear();
    filter_.run(bytes, n, filtered_);
    size_t before = data.size();
    data_ = &data;
    wire_ = &toWire;
    telnet_recv(telnet_, filtered_.data(), filtered_.size());
    data_ = nullptr;
    wire_ = nullptr;
    // Decoding only ever removes bytes; should it ever add, what it added
    // is not the caller's and the state starts over.
    if (data.size() - before > n) {
      data.resize(before + n);
      broken_ = true;
    }
    if (broken_) {  // a protocol error: start over with a fresh state
      telnet_free(telnet_);
      telnet_ = telnet_init(kOptions, &TelnetCodec::event, 0, this);
      filter_.reset();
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
      case TELNET_EV_ERROR:  // always fatal; its fields are not all filled in
        broken_ = true;
        break;
      default: break;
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
  SubnegotiationFilter filter_;
  std::string filtered_;
};

}  // namespace

std::unique_ptr<Codec> makeTelnetCodec() { return std::make_unique<TelnetCodec>(); }

}  // namespace host
