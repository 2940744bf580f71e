#include "http/limits.hpp"

#include <gtest/gtest.h>

#include "settings/env_number.hpp"

using tileproxy::http::ConnectionCeiling;
using tileproxy::settings::ParseWholeNumber;

TEST(ConnectionCeiling, KeepsDescriptorsBackForTheRequestsThemselves) {
  struct Case {
    uint64_t setting, descriptors, ceiling;
  } cases[] = {
      {0, 20000, 15000},    // derived: three quarters
      {0, 65536, 49152},
      {0, 1024, 768},
      {0, 200, 136},        // small limits keep a fixed reserve of 64
      {0, 100, 50},
      {0, 1, 1},            // never none at all
      {5000, 20000, 5000},  // a setting below the limit stands
      {20000, 20000, 19936},  // one above what the descriptors allow is cut to it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectionCeiling(c.setting, c.descriptors), c.ceiling) << c.setting << " / " << c.descriptors;
  }
}

TEST(WholeNumberSetting, DigitsWithinTheRangeOnly) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {nullptr, true, 7},  // unset: the default stays
      {"0", true, 0},       {"60", true, 60},    {"86400", true, 86400}, {"", false, 7},
      {"-1", false, 7},     {"+5", false, 7},    {"1.5", false, 7},      {"10s", false, 7},
      {" 5", false, 7},     {"5 ", false, 7},    {"0x10", false, 7},     {"86401", false, 7},
      {"99999999999999999999", false, 7},
  };
  for (const auto& c : cases) {
    uint64_t v = 7;
    auto err = ParseWholeNumber("TILEPROXY_X", c.text, 0, 86400, "seconds", v);
    EXPECT_EQ(!err, c.ok) << (c.text ? c.text : "(unset)");
    EXPECT_EQ(v, c.value) << (c.text ? c.text : "(unset)");
    if (err) {
      EXPECT_EQ(*err, std::string("TILEPROXY_X must be a whole number of seconds from 0 to 86400, not \"") + c.text + "\"");
    }
  }
}
