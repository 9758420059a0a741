#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "port/documents/JsonPackable.h"

namespace {

using web::json::value;

// Every number the configuration reads goes through this one rule: integers keep their low 32 bits,
// other numbers are cut toward zero and reduced modulo 2^32, NaN and infinity read 0.
TEST(JsonNumbers, ReadAs32BitIntegers) {
    struct Case {
        value in;
        uint32_t expected;
    } cases[] = {
        {value::parse("30"), 30u},
        {value::parse("-1"), 0xFFFFFFFFu},
        {value::parse("-2147483648"), 0x80000000u},
        {value::parse("2147483648"), 0x80000000u},
        {value::parse("4294967297"), 1u},
        {value::parse("18446744073709551615"), 0xFFFFFFFFu},
        {value::parse("30.9"), 30u},
        {value::parse("-30.9"), static_cast<uint32_t>(-30)},
        {value::parse("1e20"), 1661992960u},   // 10^20 mod 2^32
        {value::parse("-1e20"), 2632974336u},  // -10^20 mod 2^32
        {value::parse("4294967296.5"), 0u},
        {value::number(std::numeric_limits<double>::quiet_NaN()), 0u},
        {value::number(std::numeric_limits<double>::infinity()), 0u},
        {value::number(-std::numeric_limits<double>::infinity()), 0u},
        {value::number(1.0e300), static_cast<uint32_t>(std::fmod(1.0e300, 4294967296.0))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.serialize());
        EXPECT_EQ(static_cast<uint32_t>(tavrin::jsonToInt32(c.in)), c.expected);
    }
    EXPECT_THROW(tavrin::jsonToInt32(value::string("30")), web::json::json_exception);
    EXPECT_THROW(tavrin::jsonToInt32(value::boolean(true)), web::json::json_exception);
}

} // namespace
