// SPDX-License-Identifier: MIT
// The SANE backend's outside inputs that need no device: trx9.conf (ParseConfig, and the
// device names it gives through UsbipServersFor), the search path SANE_CONFIG_DIR names, the
// button records ButtonCode reads, and option values as a frontend sets them. The options
// are those sane_open builds, for the scanner's capability record taken from the input; the
// backend's source is built in here so that its option code runs on a Scanner made without
// a driver. Values go through the checks sane_control_option makes before SetOption and
// GetOption; the options that read the device (page loaded, buttons) are left out.
//
// Input: the capability record, a button count, a 16-bit length and that much trx9.conf,
// then option settings: option, action, and a word or a string.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../../sane/backend.cpp"

namespace {

void Expect(bool holds) {
  if (!holds) __builtin_trap();
}

struct Input {
  const uint8_t* data;
  size_t size;
  uint8_t Byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  std::string Text(size_t n) {
    n = std::min(n, size);
    std::string text(reinterpret_cast<const char*>(data), n);
    data += n;
    size -= n;
    return text;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  Scanner s;
  const std::string ability = in.Text(sizeof s.ability);
  std::memcpy(&s.ability, ability.data(), ability.size());
  s.buttons = std::min<int>(in.Byte(), kMaxButtons);
  const size_t confLow = in.Byte();
  const size_t confLength = confLow | size_t{in.Byte()} << 8;
  const std::string conf = in.Text(confLength);
  const Config config = ParseConfig(conf);
  for (const std::string& device : config.devices) UsbipServersFor(device);
  for (const std::string& device : config.devices) UsbipServersFor("trx9:" + device);
  ConfigDirs(conf.c_str(), "/etc/sane.d");
  for (size_t at = 0; at + 8 <= conf.size() && at < 64; at += 8)
    ButtonCode(reinterpret_cast<const BYTE*>(conf.data() + at));
  for (int code = 0; code <= s.buttons + 1; ++code) ButtonRole(config, code);

  BuildOptions(s, config);
  SANE_Parameters p{};
  Estimate(s, p);
  for (int step = 0; step < 32 && in.size > 0; ++step) {
    const int option = in.Byte() % (s.desc.size() + 1);
    const bool set = in.Byte() & 1;
    // A value buffer of the option's size, as the frontend must pass.
    const SANE_Option_Descriptor* d = option < static_cast<int>(s.desc.size()) ? &s.desc[option] : nullptr;
    std::vector<uint8_t> value(std::max<size_t>(d ? d->size : 0, sizeof(SANE_Word)) + 1, 0);
    if (d && d->type == SANE_TYPE_STRING) {
      const std::string text = in.Text(in.Byte() % static_cast<size_t>(d->size));
      std::memcpy(value.data(), text.data(), text.size());
    } else {
      const std::string word = in.Text(sizeof(SANE_Word));
      std::memcpy(value.data(), word.data(), word.size());
    }
    if (d == nullptr || d->type == SANE_TYPE_GROUP || (d->cap & SANE_CAP_INACTIVE)) continue;
    if (option == kPageLoaded || option >= kFirstButton) continue;  // these read the device
    SANE_Int info = 0;
    if (set) {
      if (!(d->cap & SANE_CAP_SOFT_SELECT)) continue;
      SetOption(s, option, value.data(), &info);
    } else {
      GetOption(s, option, value.data());
      if (d->type == SANE_TYPE_STRING)
        Expect(std::memchr(value.data(), 0, static_cast<size_t>(d->size)) != nullptr);
    }
    Estimate(s, p);
    Expect(p.bytes_per_line >= 0 && p.lines >= 0 && p.pixels_per_line >= 0);
  }
  ScanOptions(s);
  return 0;
}
