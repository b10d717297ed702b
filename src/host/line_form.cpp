/*
 * Reads a line's text by cutting it at the first comma into form and options, then cutting the
 * form at its first colon into a kind and the rest. The options are read first, a "-raw" ending is
 * taken off the kind next, and the kind then decides how the rest is read. Values go into the
 * caller's LineForm as they are found, so after a false return it may be partly filled.
 */
#include "host/line_form.h"

namespace host {

namespace {

bool parsePort(const std::string& s, std::string* why) {
  // The length test comes before std::stoi, so at most five digits reach it and it cannot
  // overflow: "65536" converts and fails the comparison, "123456" is never converted. Port 0
  // passes.
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos || std::stoi(s) > 65535) {
    *why = "port must be a number from 0 to 65535";
    return false;
  }
  return true;
}

// [HOST:]PORT, with [v6] brackets allowed around the host.
bool splitHostPort(const std::string& s, bool hostRequired, LineForm& out, std::string* why) {
  // The last colon divides, since a v6 address has colons of its own: "[::1]:2323" gives host
  // "::1" and port "2323".
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) {
    if (hostRequired) {
      *why = "expected HOST:PORT";
      return false;
    }
    out.port = s;
  } else {
    out.host = s.substr(0, colon);
    out.port = s.substr(colon + 1);
    if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
      out.host = out.host.substr(1, out.host.size() - 2);
    // Checked once the brackets are off, so "[]:23" counts as an empty host too.
    if (out.host.empty() && hostRequired) {
      *why = "expected HOST:PORT";
      return false;
    }
  }
  return parsePort(out.port, why);
}

// The options after a line form's first comma: charset=cp437|utf8|auto and
// stall=SECONDS on every form, nodcd and nocts on tty: as well.
bool parseOptions(const std::string& options, bool tty, LineForm& out, std::string* why) {
  size_t start = 0;
  // The test is <= so that an empty option at the end is still looked at: "nocts," and a bare
  // "stdio," are refused, not passed over.
  while (start <= options.size()) {
    size_t comma = options.find(',', start);
    std::string flag = options.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (flag == "charset=cp437") out.charset = Charset::Cp437;
    else if (flag == "charset=utf8") out.charset = Charset::Utf8;
    else if (flag == "charset=auto") out.charset = Charset::Automatic;
    else if (flag.rfind("stall=", 0) == 0) {
      std::string n = flag.substr(6);
      // Five digits at most keep std::stoi in range, so 99999 is the longest limit.
      if (n.empty() || n.size() > 5 || n.find_first_not_of("0123456789") != std::string::npos) {
        *why = "stall=SECONDS takes a whole number of seconds (0: never)";
        return false;
      }
      out.stallSeconds = std::stoi(n);
    } else if (tty && flag == "nodcd") out.ignoreDcd = true;
    else if (tty && flag == "nocts") out.ignoreCts = true;
    else {
      *why = "unknown line option '" + flag + "' (" + (tty ? "nodcd, nocts, " : "") +
             "charset=cp437|utf8|auto, stall=SECONDS)";
      return false;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

}  // namespace

bool parseLineForm(const std::string& whole, LineForm& out, std::string* why) {
  size_t firstComma = whole.find(',');
  std::string text = whole.substr(0, firstComma);
  std::string options = firstComma == std::string::npos ? "" : whole.substr(firstComma + 1);
  size_t colon = text.find(':');
  std::string kind = text.substr(0, colon);
  std::string rest = colon == std::string::npos ? "" : text.substr(colon + 1);
  // The kind still has its "-raw" here, so nodcd and nocts are taken for exactly "tty".
  if (firstComma != std::string::npos && !parseOptions(options, kind == "tty", out, why)) return false;
  if (kind.size() > 4 && kind.compare(kind.size() - 4, 4, "-raw") == 0) {
    out.telnet = false;
    kind.erase(kind.size() - 4);
  }
  out.kind = kind;
  if (kind == "tcp-listen") return splitHostPort(rest, false, out, why);
  if (kind == "tcp-connect") return splitHostPort(rest, true, out, why);
  if (kind == "fd") {
    if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos || rest.size() > 6) {
      *why = "expected fd:N with N a descriptor number";
      return false;
    }
    out.fd = std::stoi(rest);
    return true;
  }
  // A telnet flag still set means that no "-raw" was taken off, so "stdio-raw" falls through to
  // the unknown kinds. This relies on `out` coming in with its defaults.
  if (kind == "stdio" && out.telnet) {
    if (!rest.empty()) {
      *why = "stdio takes nothing after it";
      return false;
    }
    out.telnet = false;
    return true;
  }
  if (kind == "tty" && out.telnet) {
    out.telnet = false;
    out.device = rest;
    if (out.device.empty()) {
      *why = "expected tty:DEVICE";
      return false;
    }
    return true;
  }
  *why = "unknown line kind (" + lineFormHelp() + ")";
  return false;
}

std::string lineFormHelp() {
  return "tcp-listen:[ADDR:]PORT, tcp-listen-raw:..., tcp-connect:HOST:PORT, tcp-connect-raw:..., "
         "fd:N, fd-raw:N, stdio, tty:DEVICE[,nodcd][,nocts]; each with [,charset=cp437|utf8|auto][,stall=SECONDS]";
}

bool validLineForm(const std::string& text, std::string* why) {
  LineForm s;
  return parseLineForm(text, s, why);
}

// The comma in the prefix lets "stdio,stall=0" through and keeps "stdio-raw" out; the options
// themselves are not checked.
bool usesStdio(const std::string& text) { return text == "stdio" || text.rfind("stdio,", 0) == 0; }

}  // namespace host
