// SPDX-License-Identifier: MIT
#include "control.h"

#include "protocol/inquiry.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <sstream>

namespace trx9::sim {
namespace {

// Runs of blanks separate words and there is no quoting. A blank line gives an empty list, which
// Execute answers with an error.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Accepts decimal or 0x-prefixed hexadecimal and requires the whole word to be used: "0x1F" is 31,
// while "12a", "-1" and a bare "0x" fail. Overflow fails as well. A number above max has already
// been written to out when false is returned, so callers must look at the result first.
bool ParseUnsigned(const std::string& s, uint64_t max, uint64_t& out) {
  int base = 10;
  size_t at = 0;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16, at = 2;
  auto [end, ec] = std::from_chars(s.data() + at, s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size() && at < s.size() && out <= max;
}

std::string Hex(std::span<const uint8_t> bytes) {
  std::string s;
  // Room for a space, two digits and the terminating zero.
  char buf[4];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, s.empty() ? "%02X" : " %02X", b);
    s += buf;
  }
  return s;
}

// SendControlCommand recognises a failed command by this prefix, and the newline completes the
// reply.
std::string Error(const std::string& why) {
  return "error: " + why + "\n";
}

}  // namespace

// One line per command with no newline at its end. Sense, unread bytes and note appear when there
// is something to show; a sense of key 3, code 0x3A and qualifier 0 prints as 3/3A/00.
std::string FormatRecord(const CommandRecord& r) {
  std::ostringstream out;
  out << Hex(r.cdb) << " | out " << r.dataOutLength << " | in " << r.dataInLength << " | status "
      << int(r.status);
  if (r.sense) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " | sense %X/%02X/%02X", r.sense->key, r.sense->asc, r.sense->ascq);
    out << buf;
    if (r.sense->information) out << " info " << r.sense->information;
  }
  if (r.unreadInBytes) out << " | unread " << r.unreadInBytes;
  if (!r.note.empty()) out << " | " << r.note;
  return out.str();
}

// Written by hand, so a new verb in Execute needs its line here. No line may read just "ok" or
// start with "error: ", since a client could take it for the end of the reply.
std::string ControlCommands::Help() {
  return "help                     this text\n"
         "devices                  list the devices\n"
         "status DEV               feeder, LED and firmware revision of device DEV (1 = bus id 1-1)\n"
         "press DEV CODE           press button CODE\n"
         "paper DEV N              leave exactly N sheets in the feeder\n"
         "add DEV N                add N sheets to the feeder\n"
         "remove-paper DEV         empty the feeder\n"
         "fault DEV FAULT          arm a fault: KIND [cmd=OP[/DTC]] [phase=command|data|status]\n"
         "                         [key=K asc=A ascq=Q info=N] [bytes=N] [line=N] [always];\n"
         "                         KIND: sense short nostatus stall error disconnect jam;\n"
         "                         line=N strikes the image READ that reaches line N of the page\n"
         "rate DEV MB/S            bulk-in rate (0 unlimited; USB 2.0 carries about 35)\n"
         "feed-time DEV MS         time to feed one sheet\n"
         "fault DEV clear|list     disarm or list the faults\n"
         "lamp-warmup DEV MS       start a lamp warm-up of MS milliseconds\n"
         "log DEV [clear]          the commands the device received, oldest first\n"
         "quit                     close this connection\n";
}

// Each reply ends with the line "ok" or consists of an error line. Verbs without a device come
// first; the rest share the device lookup below. Serve calls this from one thread per connection,
// so two commands can reach the same device at the same time.
std::string ControlCommands::Execute(const std::string& line) const {
  auto words = Split(line);
  if (words.empty()) return Error("empty command");
  const std::string& verb = words[0];
  if (verb == "help") return Help() + "ok\n";
  if (verb == "devices") {
    std::ostringstream out;
    for (size_t i = 0; i < devices_.size(); ++i) {
      const auto& m = devices_[i]->Model();
      char id[16];
      std::snprintf(id, sizeof id, "%04x:%04x", kVendorId, m.productId);
      out << (i + 1) << " 1-" << (i + 1) << " " << id << " " << m.name << " " << m.product << "\n";
    }
    return out.str() + "ok\n";
  }

  // Checked before the verb itself: an unknown verb alone is told that it needs a device number,
  // and with a valid one it reaches the last line of this function.
  if (words.size() < 2) return Error("'" + verb + "' needs a device number; try help");
  uint64_t number = 0;
  // Devices are numbered from 1, so 0 parses but must be refused, or the index below would wrap.
  // With two devices, "2" selects index 1.
  if (!ParseUnsigned(words[1], devices_.size(), number) || number == 0)
    return Error("no device '" + words[1] + "'");
  Firmware& dev = *devices_[number - 1];
  // A missing word and an unusable number both give false, so the caller prints its usage line for
  // either.
  auto argument = [&](size_t i, uint64_t max, uint64_t& value) {
    return words.size() > i && ParseUnsigned(words[i], max, value);
  };

  uint64_t value = 0;
  if (verb == "press") {
    // Code 0 means "no event" on the wire; the model has buttons 1 to N (INQUIRY byte 92).
    const uint64_t buttons = std::max<uint8_t>(1, dev.Inquiry()[protocol::inquiry::kButtons]);
    if (words.size() != 3 || !argument(2, buttons, value) || value == 0)
      return Error("usage: press DEV CODE (1-" + std::to_string(buttons) + ")");
    dev.PressButton(static_cast<uint8_t>(value));
    return "ok\n";
  }
  if (verb == "paper" || verb == "add") {
    if (words.size() != 3 || !argument(2, Feeder::kCapacity, value))
      return Error("usage: " + verb + " DEV N (0-" + std::to_string(Feeder::kCapacity) + ")");
    if (verb == "paper")
      dev.SetPaper(static_cast<uint32_t>(value));
    else
      dev.LoadPaper(static_cast<uint32_t>(value));
    // Reports the count the device holds now, which for "add" is not the number typed.
    return "sheets " + std::to_string(dev.SheetCount()) + "\nok\n";
  }
  if (verb == "rate") {
    if (words.size() != 3 || !argument(2, 10000, value)) return Error("usage: rate DEV MB/S (0 unlimited)");
    // A megabyte is a million bytes here: 35 sets 35,000,000 bytes per second.
    dev.SetBusRate(double(value) * 1e6);
    return "ok\n";
  }
  if (verb == "feed-time") {
    if (words.size() != 3 || !argument(2, 60000, value)) return Error("usage: feed-time DEV MS");
    dev.SetFeedTime(std::chrono::milliseconds(value));
    return "ok\n";
  }
  if (verb == "remove-paper") {
    dev.RemovePaper();
    return "sheets 0\nok\n";
  }
  if (verb == "lamp-warmup") {
    if (words.size() != 3 || !argument(2, 3600000, value)) return Error("usage: lamp-warmup DEV MS");
    dev.SetLampWarmUp(std::chrono::milliseconds(value));
    return "ok\n";
  }
  if (verb == "status") {
    auto q = dev.Inquiry();
    std::ostringstream out;
    // The revision is the four characters in bytes 32 to 35 of the INQUIRY data.
    out << "sheets " << dev.SheetCount() << "\nled " << int(dev.LedNumber()) << "\nrevision "
        << std::string(q.begin() + 32, q.begin() + 36) << "\nfaults " << dev.Faults().size() << "\nok\n";
    return out.str();
  }
  if (verb == "fault") {
    // Tested before the fault parser, so "clear" and "list" are not taken for a kind of fault.
    if (words.size() == 3 && words[2] == "clear") {
      dev.ClearFaults();
      return "ok\n";
    }
    if (words.size() == 3 && words[2] == "list") {
      std::string out;
      for (const auto& f : dev.Faults()) out += FormatFault(f) + "\n";
      return out + "ok\n";
    }
    std::string faultText;
    // Joins the words again because ParseFault takes the whole description as one string. Its
    // explanation becomes the error reply.
    for (size_t i = 2; i < words.size(); ++i) faultText += words[i] + " ";
    std::string why;
    auto fault = ParseFault(faultText, &why);
    if (!fault) return Error(why);
    dev.InjectFault(*fault);
    return "ok\n";
  }
  if (verb == "log") {
    if (words.size() == 3 && words[2] == "clear") {
      dev.ClearCommandLog();
      return "ok\n";
    }
    if (words.size() != 2) return Error("usage: log DEV [clear]");
    std::string out;
    for (const auto& r : dev.CommandLog()) out += FormatRecord(r) + "\n";
    return out + "ok\n";
  }
  return Error("unknown command '" + verb + "'; try help");
}

bool ControlServer::Start(const std::string& host, uint16_t port, std::string* error) {
  listener_ = platform::net::Listener::Bind(host, port, error);
  if (!listener_) return false;
  // Asked of the listener because port 0 lets the system choose a free one.
  port_ = listener_->Port();
  // Must come before the thread starts, or AcceptLoop could see a true flag from an earlier Stop
  // and end at once.
  stopping_ = false;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void ControlServer::Stop() {
  // A second call returns here without waiting for the first to finish.
  if (stopping_.exchange(true)) return;
  // The accept thread uses the listener and adds connections, so it has to end before the listener
  // is closed and before the final Reap, which would otherwise miss a late connection.
  if (acceptThread_.joinable()) acceptThread_.join();
  if (listener_) listener_->Close();
  Reap(true);
}

void ControlServer::AcceptLoop() {
  while (!stopping_) {
    auto socket = listener_->Accept(200);
    // Runs on each round, with or without a new client, so ended connections do not pile up while
    // the server is idle.
    Reap(false);
    if (!socket) continue;
    std::lock_guard lock(mutex_);
    auto connection = std::make_unique<Connection>();
    connection->socket = std::move(*socket);
    // Stays valid after the move into the list: the list owns a pointer, and the Connection itself
    // does not change its address.
    Connection* c = connection.get();
    connections_.push_back(std::move(connection));
    // Started with the lock held, so Reap cannot see the connection before its thread is set.
    c->thread = std::thread([this, c] { Serve(*c); });
  }
}

// Moves connections out of the list under the lock and joins their threads after releasing it, so
// a slow thread does not hold up other users of the list. The connections are destroyed when done
// goes out of scope.
void ControlServer::Reap(bool all) {
  std::list<std::unique_ptr<Connection>> done;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || (*it)->finished) {
        // Ends a receive that is still waiting, so that the join below does not depend on the
        // client.
        if (all) (*it)->socket.Shutdown();
        done.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : done)
    if (c->thread.joinable()) c->thread.join();
}

void ControlServer::Serve(Connection& c) {
  // Holds the unfinished line between receives. After "status 1\nlo" the status command runs and
  // "lo" waits for its rest.
  std::string pending;
  char buf[512];
  while (!stopping_) {
    size_t got = 0;
    auto r = c.socket.RecvSome(buf, sizeof buf, got, 500);
    // A silent client is no error; the timeout is there so that the loop looks at stopping_ again.
    if (r == platform::net::IoResult::Timeout) continue;
    if (r != platform::net::IoResult::Ok || got == 0) break;
    pending.append(buf, got);
    bool quit = false;
    // One receive may bring several commands. They are answered in order, and those after a "quit"
    // are dropped.
    for (size_t nl; !quit && (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line == "quit") {
        quit = true;
        break;
      }
      std::string reply = commands_.Execute(line);
      if (c.socket.SendAll(reply.data(), reply.size()) != platform::net::IoResult::Ok) quit = true;
    }
    if (quit) break;
    // Checked once the complete lines are out, so the limit applies to the unfinished rest and not
    // to many short commands sent together.
    if (pending.size() > kMaxLine) {
      std::string reply = Error("line too long");
      c.socket.SendAll(reply.data(), reply.size());
      break;
    }
  }
  c.socket.Shutdown();
  // Set last, because from here on Reap may join the thread and destroy the connection.
  c.finished = true;
}

// Returns the reply with its final line, also when that line is an error, so callers must check
// the text. Null means that the connection failed or no complete reply came; "quit" sent as a
// command ends that way, as the server does not answer it.
std::optional<std::string> SendControlCommand(const std::string& host, uint16_t port,
                                              const std::string& command, std::string* error) {
  auto socket = platform::net::Connect(host, port, 3000, error);
  if (!socket) return std::nullopt;
  std::string line = command + "\n";
  if (socket->SendAll(line.data(), line.size()) != platform::net::IoResult::Ok) {
    if (error) *error = "connection closed";
    return std::nullopt;
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    // The reply is complete once its last line is "ok" or "error: ...".
    if (!reply.empty() && reply.back() == '\n') {
      // Searches from the byte before the final newline. In "sheets 3\nok\n" the search starts at
      // index 10 and finds the newline at 8, so the last line is "ok\n".
      size_t prev = reply.size() >= 2 ? reply.rfind('\n', reply.size() - 2) : std::string::npos;
      std::string last = reply.substr(prev == std::string::npos ? 0 : prev + 1);
      if (last == "ok\n" || last.rfind("error: ", 0) == 0) break;
    }
    size_t got = 0;
    auto r = socket->RecvSome(buf, sizeof buf, got, 10000);
    // A timeout counts as failure too, and the part received so far is discarded.
    if (r != platform::net::IoResult::Ok || got == 0) {
      if (error) *error = "no complete reply";
      return std::nullopt;
    }
    reply.append(buf, got);
  }
  std::string quit = "quit\n";
  // The result is not needed, since the reply is already complete.
  socket->SendAll(quit.data(), quit.size());
  return reply;
}

}  // namespace trx9::sim
