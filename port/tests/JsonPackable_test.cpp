/*
 * Tests FieldTable, which binds JSON keys to members of a JsonPackable struct and handles reading,
 * writing, defaults and printing for it. A table built with a key-list literal must bind exactly
 * the keys that the literal names. The literal's order, not the order of the bindings or of the
 * members, is the order in which keys are read. The tests cover how read numbers are narrowed to
 * each member's width, how a value of the wrong JSON type stops reading part-way, and what a table
 * built without a literal provides.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "port/documents/JsonPackable.h"

namespace {

using web::json::value;

// Doc nests Section, so a whole object is read and written through Section's own table. limit and
// label keep their initialisers as defaults.
struct Section : JsonPackable {
    uint32_t limit = 7;
    std::wstring label = L"x";
    void toJson(value& out) const override { fields().toJson(*this, out); }
    void fromJson(const value& in) override { fields().fromJson(*this, in); }
    void setDefaults() override { *this = Section(); }
    // The table is a function-local static, built once on first use. Its constructor throws
    // logic_error if the bindings and the literal disagree.
    static const tavrin::FieldTable<Section>& fields() {
        static const tavrin::FieldTable<Section> t("limit, label", {
                                                                      tavrin::field(L"label", &Section::label),
                                                                      tavrin::field(L"limit", &Section::limit),
                                                                  });
        return t;
    }
};

// Members declared in another order than the key list names them.
struct Doc : JsonPackable {
    std::wstring name = L"n";
    Section section;
    uint8_t small = 1;
    int32_t signedValue = -1;
    uint32_t big = 2;
    bool flag = false;
    void toJson(value& out) const override { fields().toJson(*this, out); }
    void fromJson(const value& in) override { fields().fromJson(*this, in); }
    void setDefaults() override { *this = Doc(); }
    static const tavrin::FieldTable<Doc>& fields() {
        static const tavrin::FieldTable<Doc> t("big, flag, name, section, signedValue, small",
                                               {
                                                   tavrin::field(L"name", &Doc::name),
                                                   tavrin::field(L"section", &Doc::section),
                                                   tavrin::field(L"small", &Doc::small),
                                                   tavrin::field(L"signedValue", &Doc::signedValue),
                                                   tavrin::field(L"big", &Doc::big),
                                                   tavrin::field(L"flag", &Doc::flag),
                                               });
        return t;
    }
};

value parse(const std::string& text) { return value::parse(text); }

// splitFieldNames splits on commas and whitespace alike and drops empty pieces, so a list of only
// separators, or an empty list, gives no names.
TEST(JsonPackable, SplitFieldNamesDropsEmptyPieces) {
    struct Case {
        const char* literal;
        std::vector<std::wstring> expected;
    } cases[] = {
        {"a, b,c  d", {L"a", L"b", L"c", L"d"}},
        {"logging, rotate, mode", {L"logging", L"rotate", L"mode"}},
        {" ,, , ", {}},
        {"", {}},
        {"single", {L"single"}},
    };
    for (const auto& c : cases) EXPECT_EQ(tavrin::splitFieldNames(c.literal), c.expected) << c.literal;
}

// Unsigned 32-bit members are written as their signed 32-bit bit pattern: 0x80000000 becomes
// INT32_MIN and 0xFFFFFFFF becomes -1. Reading back restores the unsigned values. Wide strings are
// written as UTF-8, so the character outside the basic plane becomes four bytes.
TEST(JsonPackable, WritesEveryKeyInItsJsonForm) {
    Doc d;
    d.big = 0x80000000u;
    d.flag = true;
    d.name = L"caf\u00e9 \U0001F600";
    d.small = 200;
    d.section.limit = 0xFFFFFFFFu;
    value out = value::object();
    d.toJson(out);
    EXPECT_EQ(out.at("big").as_integer(), INT32_MIN);
    EXPECT_TRUE(out.at("flag").as_bool());
    EXPECT_EQ(out.at("name").as_string(), "caf\xc3\xa9 \xf0\x9f\x98\x80");
    EXPECT_EQ(out.at("small").as_integer(), 200);
    EXPECT_EQ(out.at("signedValue").as_integer(), -1);
    EXPECT_EQ(out.at("section").at("limit").as_integer(), -1);
    EXPECT_EQ(out.at("section").at("label").as_string(), "x");
    // The output has six keys, one per binding, with the nested section written as a single
    // object.
    EXPECT_EQ(out.as_object().size(), 6u);

    Doc back;
    back.fromJson(out);
    EXPECT_EQ(back.big, 0x80000000u);
    EXPECT_TRUE(back.flag);
    EXPECT_EQ(back.name, d.name);
    EXPECT_EQ(back.small, 200);
    EXPECT_EQ(back.section.limit, 0xFFFFFFFFu);
}

TEST(JsonPackable, WrongTypeStopsReadingInKeyListOrder) {
    // The list reads big, flag, name, section, signedValue, small: a string under "section.limit"
    // is met after big, flag and name, before signedValue and small.
    Doc d;
    value in = parse(R"({"small": 9, "signedValue": 5, "section": {"limit": "no", "label": "y"},
                         "name": "z", "flag": true, "big": 3, "unknown": 1})");
    EXPECT_THROW(d.fromJson(in), web::json::json_exception);
    EXPECT_EQ(d.big, 3u);
    EXPECT_TRUE(d.flag);
    EXPECT_EQ(d.name, L"z");
    // signedValue and small come after section in the key list, so they keep their defaults of -1
    // and 1 even though the input holds 5 and 9.
    EXPECT_EQ(d.signedValue, -1);
    EXPECT_EQ(d.small, 1);
}

// Every row starts from the defaults big 2, small 1, signedValue -1 and flag false. Numbers keep
// the low bits of the member's width: 4294967301 is 2^32 + 5, so big becomes 5, and 300 read into
// a uint8_t becomes 300 - 256 = 44. A top-level value that is not an object, or a section that is
// not an object, reads nothing and throws nothing. section.limit stays 7 in every row.
TEST(JsonPackable, ReadTable) {
    struct Case {
        const char* json;
        bool throws;
        uint32_t big;
        uint8_t small;
        int32_t signedValue;
        bool flag;
    } cases[] = {
        {R"({"big": -1})", false, 0xFFFFFFFFu, 1, -1, false},
        {R"({"big": 4294967301})", false, 5, 1, -1, false},       // low 32 bits
        {R"({"signedValue": 1.9})", false, 2, 1, 1, false},       // cut toward zero
        {R"({"signedValue": -1.9})", false, 2, 1, -1, false},
        {R"({"small": 300})", false, 2, 44, -1, false},           // modulo 256
        {R"({"flag": 1})", true, 2, 1, -1, false},                // not a boolean
        {R"({"big": "3"})", true, 2, 1, -1, false},               // not a number
        {R"({"name": 3})", true, 2, 1, -1, false},                // not a string
        {R"({"section": 5, "small": 3})", false, 2, 3, -1, false}, // a section that is no object reads nothing
        {R"([1, 2])", false, 2, 1, -1, false},                    // no object: nothing read
        {R"(17)", false, 2, 1, -1, false},
        {R"({})", false, 2, 1, -1, false},
    };
    for (const auto& c : cases) {
        Doc d;
        value in = parse(c.json);
        if (c.throws)
            EXPECT_THROW(d.fromJson(in), web::json::json_exception) << c.json;
        else
            EXPECT_NO_THROW(d.fromJson(in)) << c.json;
        EXPECT_EQ(d.big, c.big) << c.json;
        EXPECT_EQ(d.small, c.small) << c.json;
        EXPECT_EQ(d.signedValue, c.signedValue) << c.json;
        EXPECT_EQ(d.flag, c.flag) << c.json;
        EXPECT_EQ(d.section.limit, 7u) << c.json;
    }
}

// The literal must name each bound key exactly once. A listed key with no binding, a binding that
// is not listed and a key listed twice each throw logic_error. Whitespace alone also separates
// names, and the list order need not match the bindings.
TEST(JsonPackable, TableMustNameTheListedKeys) {
    struct S : JsonPackable {
        bool a = false;
        bool b = false;
        void toJson(value&) const override {}
        void fromJson(const value&) override {}
        void setDefaults() override {}
    };
    EXPECT_THROW((tavrin::FieldTable<S>("a, b", {tavrin::field(L"a", &S::a)})), std::logic_error);
    EXPECT_THROW((tavrin::FieldTable<S>("a", {tavrin::field(L"a", &S::a), tavrin::field(L"b", &S::b)})),
                 std::logic_error);
    EXPECT_THROW((tavrin::FieldTable<S>("a, a", {tavrin::field(L"a", &S::a)})), std::logic_error);
    EXPECT_NO_THROW((tavrin::FieldTable<S>("b a", {tavrin::field(L"a", &S::a), tavrin::field(L"b", &S::b)})));
}

// A table without a literal: its order is the key list, and it also holds the defaults and the
// printed lines.
TEST(JsonPackable, TableAloneGivesOrderDefaultsAndPrintedLines) {
    struct S : JsonPackable {
        uint32_t count = 0;
        std::wstring text;
        bool hidden = false;
        void toJson(value&) const override {}
        void fromJson(const value&) override {}
        void setDefaults() override {}
    };
    auto line = [](const S& s, std::wostream& out, const std::wstring& name) { out << name << L'=' << s.count << L'\n'; };
    // A third argument to field gives the value that setDefaults assigns. The print hook set here
    // is the only thing print writes for this key.
    tavrin::FieldBinding<S> count = tavrin::field(L"count", &S::count, 5u);
    count.print = line;
    const tavrin::FieldTable<S> table({tavrin::field(L"text", &S::text, std::wstring(L"t")), count,
                                       tavrin::field(L"hidden", &S::hidden)});
    // Without a literal, keys() follows the order of the bindings.
    EXPECT_EQ(table.keys(), (std::vector<std::wstring>{L"text", L"count", L"hidden"}));
    S s;
    s.hidden = true;
    table.setDefaults(s);
    EXPECT_EQ(s.count, 5u);
    EXPECT_EQ(s.text, L"t");
    EXPECT_TRUE(s.hidden); // no default: left alone
    std::wostringstream plain, prefixed;
    table.print(s, plain, L"");
    // With a non-empty prefix, the name passed to the hook is prefix.key.
    table.print(s, prefixed, L"doc");
    EXPECT_EQ(plain.str(), L"count=5\n"); // only keys with a printed form
    EXPECT_EQ(prefixed.str(), L"doc.count=5\n");
    value out = value::object();
    table.toJson(s, out);
    EXPECT_EQ(out.at("count").as_integer(), 5);
    EXPECT_EQ(out.at("text").as_string(), "t");
    // Two bindings for one key throw logic_error even when there is no literal.
    EXPECT_THROW((tavrin::FieldTable<S>({tavrin::field(L"count", &S::count), tavrin::field(L"count", &S::count)})),
                 std::logic_error);
}

} // namespace
