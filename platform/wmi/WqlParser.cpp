// The WQL subset: tokenizer, parser and evaluation against a class's instances.
#include <algorithm>
#include <cwctype>
#include <memory>

#include "WmiData.h"
#include "host/text.h"

namespace platform::wmi {
namespace {

// tokenize appends End once after the last token, so the parser can peek at End instead of
// checking the vector's size.
enum class Tok { Ident, Number, String, Op, LParen, RParen, Comma, Star, End };

struct Token {
    Tok kind;
    std::wstring text;
};

// Splits the query; false on a character that belongs to no token or an unterminated string.
bool tokenize(std::wstring_view q, std::vector<Token>& out) {
    // In every branch, i either advances or the function returns, so the loop always ends.
    size_t i = 0;
    while (i < q.size()) {
        wchar_t c = q[i];
        if (std::iswspace(c)) {
            ++i;
        } else if (std::iswalpha(c) || c == L'_') {
            // Identifiers include keywords such as SELECT and AND; the parser tells them apart by
            // their text.
            size_t s = i;
            while (i < q.size() && (std::iswalnum(q[i]) || q[i] == L'_')) ++i;
            out.push_back({Tok::Ident, std::wstring(q.substr(s, i - s))});
        } else if (std::iswdigit(c) || ((c == L'-' || c == L'+') && i + 1 < q.size() && std::iswdigit(q[i + 1]))) {
            // A sign belongs to a number only when a digit follows at once: -5 is one Number
            // token, while "- 5" fails because a lone sign matches no branch. Digits and dots are
            // taken as they come, and the text is converted only at evaluation.
            size_t s = i++;
            while (i < q.size() && (std::iswdigit(q[i]) || q[i] == L'.')) ++i;
            out.push_back({Tok::Number, std::wstring(q.substr(s, i - s))});
        } else if (c == L'\'' || c == L'"') {
            std::wstring text;
            ++i;
            bool closed = false;
            while (i < q.size()) {
                // Either quote opens a string that only the same quote closes; a backslash copies
                // the next character literally, so an escaped quote stays in the text.
                if (q[i] == L'\\' && i + 1 < q.size()) {
                    text.push_back(q[i + 1]);
                    i += 2;
                } else if (q[i] == c) {
                    ++i;
                    closed = true;
                    break;
                } else {
                    text.push_back(q[i++]);
                }
            }
            // An unterminated string, including one that ends in a lone backslash, rejects the
            // whole query.
            if (!closed) return false;
            out.push_back({Tok::String, text});
        } else if (c == L'<' || c == L'>' || c == L'=' || c == L'!') {
            std::wstring op(1, c);
            // The two-character operators are <=, >=, ==, != and <>; a ! that is not followed by =
            // is refused.
            if (i + 1 < q.size() && (q[i + 1] == L'=' || (c == L'<' && q[i + 1] == L'>'))) op.push_back(q[i + 1]);
            if (op == L"!") return false;
            i += op.size();
            out.push_back({Tok::Op, op});
        } else if (c == L'(') {
            out.push_back({Tok::LParen, L"("}), ++i;
        } else if (c == L')') {
            out.push_back({Tok::RParen, L")"}), ++i;
        } else if (c == L',') {
            out.push_back({Tok::Comma, L","}), ++i;
        } else if (c == L'*') {
            out.push_back({Tok::Star, L"*"}), ++i;
        } else {
            return false;
        }
    }
    out.push_back({Tok::End, L""});
    return true;
}

enum class LitKind { Number, String, Boolean, Null };
struct Literal {
    LitKind kind;
    std::wstring text;
    bool boolean = false;
};

// How deep a condition may nest: parentheses, NOT and chained AND/OR each add a level. Parsing,
// checking, evaluating and freeing a condition recurse once per level; past the bound a query is
// refused with WBEM_E_INVALID_QUERY instead of overflowing the stack.
constexpr size_t kMaxConditionDepth = 256;

struct Node {
    enum Kind { And, Or, Not, Compare, IsNull } kind;
    std::unique_ptr<Node> left, right;
    // Leaves keep depth 1; joined sets the depth for inner nodes.
    size_t depth = 1; // levels of this node's subtree
    std::wstring property;
    std::wstring op; // for Compare, with the property on the left
    // Compare and IsNull use property; only Compare uses op and literal, and only IsNull uses
    // negated.
    Literal literal{LitKind::Null, L""};
    bool negated = false; // IS NOT NULL
};

struct ParseError {
    HRESULT status;
};

class Parser {
public:
    explicit Parser(std::vector<Token> t) : toks_(std::move(t)) {}

    bool keyword(const wchar_t* k) {
        // Keywords match case-insensitively and are consumed only on a match, so a failed test
        // leaves pos_ unchanged.
        if (peek().kind == Tok::Ident && iequals(peek().text, k)) {
            ++pos_;
            return true;
        }
        return false;
    }
    void expectKeyword(const wchar_t* k) {
        if (!keyword(k)) throw ParseError{WBEM_E_INVALID_QUERY};
    }
    const Token& peek() const { return toks_[pos_]; }
    Token take() { return toks_[pos_++]; }
    bool atEnd() const { return peek().kind == Tok::End; }

    std::unique_ptr<Node> expression() {
        Nesting level(*this);
        // OR binds looser than AND, so a OR b AND c parses as Or(a, And(b, c)). Chains are
        // left-associative: a OR b OR c becomes Or(Or(a, b), c), and each link deepens the tree by
        // one.
        auto left = conjunction();
        while (keyword(L"OR")) left = joined(Node::Or, std::move(left), conjunction());
        return left;
    }

private:
    // One level of the parser's own recursion (a parenthesis or a NOT).
    struct Nesting {
        explicit Nesting(Parser& p) : parser(p) {
            // nesting_ counts live expression and NOT frames, which bounds the parser's own call
            // stack even before joined's depth check runs, as with many nested parentheses ahead
            // of any operand.
            if (++parser.nesting_ > kMaxConditionDepth) throw ParseError{WBEM_E_INVALID_QUERY};
        }
        ~Nesting() { --parser.nesting_; }
        Parser& parser;
    };

    // A node over its operands, one level deeper than the deeper of them.
    static std::unique_ptr<Node> joined(Node::Kind kind, std::unique_ptr<Node> left, std::unique_ptr<Node> right) {
        auto n = std::make_unique<Node>();
        n->kind = kind;
        // For two leaves the depth is 1 + max(1, 1) = 2; a NOT over a leaf has no right operand
        // and gets 1 + max(1, 0) = 2.
        n->depth = 1 + std::max(left->depth, right ? right->depth : 0);
        n->left = std::move(left);
        n->right = std::move(right);
        // The operands are moved in before the check, so on a throw they are freed with n; neither
        // is deeper than the bound, so freeing them stays within it.
        if (n->depth > kMaxConditionDepth) throw ParseError{WBEM_E_INVALID_QUERY};
        return n;
    }

    std::unique_ptr<Node> conjunction() {
        auto left = negation();
        while (keyword(L"AND")) left = joined(Node::And, std::move(left), negation());
        return left;
    }

    std::unique_ptr<Node> negation() {
        if (keyword(L"NOT")) {
            Nesting level(*this);
            // Each NOT costs one nesting level and one depth level, so NOT NOT x becomes
            // Not(Not(x)) with depth 3.
            return joined(Node::Not, negation(), nullptr);
        }
        return primary();
    }

    static bool isLiteralKeyword(const Token& t) {
        return t.kind == Tok::Ident && (iequals(t.text, L"TRUE") || iequals(t.text, L"FALSE") || iequals(t.text, L"NULL"));
    }

    Literal literal() {
        Token t = take();
        if (t.kind == Tok::Number) return {LitKind::Number, t.text};
        if (t.kind == Tok::String) return {LitKind::String, t.text};
        // TRUE, FALSE and NULL are recognised in any case; any token besides a number, a string or
        // these words is a syntax error.
        if (t.kind == Tok::Ident && iequals(t.text, L"TRUE")) return {LitKind::Boolean, t.text, true};
        if (t.kind == Tok::Ident && iequals(t.text, L"FALSE")) return {LitKind::Boolean, t.text, false};
        if (t.kind == Tok::Ident && iequals(t.text, L"NULL")) return {LitKind::Null, t.text};
        throw ParseError{WBEM_E_INVALID_QUERY};
    }

    static std::wstring mirrored(const std::wstring& op) {
        if (op == L"<") return L">";
        if (op == L">") return L"<";
        if (op == L"<=") return L">=";
        if (op == L">=") return L"<=";
        return op;
    }

    std::unique_ptr<Node> primary() {
        if (peek().kind == Tok::LParen) {
            ++pos_;
            auto n = expression();
            // A parenthesised group returns the inner tree itself and adds no node; its nesting is
            // bounded by Nesting instead.
            if (take().kind != Tok::RParen) throw ParseError{WBEM_E_INVALID_QUERY};
            return n;
        }
        auto n = std::make_unique<Node>();
        // An identifier spelled TRUE, FALSE or NULL is taken as a literal, never as a property
        // name.
        if (peek().kind == Tok::Ident && !isLiteralKeyword(peek())) {
            n->property = take().text;
            if (keyword(L"IS")) {
                n->kind = Node::IsNull;
                n->negated = keyword(L"NOT");
                expectKeyword(L"NULL");
                return n;
            }
            Token op = take();
            // Any operator token is accepted here; which ones have meaning is settled by applyOp
            // during evaluation.
            if (op.kind != Tok::Op) throw ParseError{WBEM_E_INVALID_QUERY};
            n->kind = Node::Compare;
            n->op = op.text;
            n->literal = literal();
            return n;
        }
        // literal op property
        n->kind = Node::Compare;
        n->literal = literal();
        Token op = take();
        if (op.kind != Tok::Op || peek().kind != Tok::Ident) throw ParseError{WBEM_E_INVALID_QUERY};
        // Literal-first comparisons are rewritten to keep the property on the left: 5 < Size
        // becomes Size > 5.
        n->op = mirrored(op.text);
        n->property = take().text;
        return n;
    }

    std::vector<Token> toks_;
    size_t pos_ = 0;
    size_t nesting_ = 0;
};

// This check runs once before any instance is tested, so a WHERE clause naming an unknown property
// fails even when the class has no instances.
void checkProperties(const Node* n, const ClassData& cls) {
    if (!n) return;
    if ((n->kind == Node::Compare || n->kind == Node::IsNull) && !cls.schemaProperty(n->property))
        throw ParseError{WBEM_E_INVALID_QUERY};
    checkProperties(n->left.get(), cls);
    checkProperties(n->right.get(), cls);
}

int compareWide(const std::wstring& a, const std::wstring& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        // Compares one character at a time, case-insensitively through upcaseChar. When one string
        // is a prefix of the other, the shorter sorts first, so ab against ABC gives -1.
        const wchar_t x = platform::upcaseChar(a[i]), y = platform::upcaseChar(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool isNumeric(CIMTYPE t) {
    return t == CIM_SINT8 || t == CIM_UINT8 || t == CIM_SINT16 || t == CIM_UINT16 || t == CIM_SINT32 ||
           t == CIM_UINT32 || t == CIM_SINT64 || t == CIM_UINT64 || t == CIM_REAL32 || t == CIM_REAL64;
}

bool applyOp(const std::wstring& op, int cmp) {
    if (op == L"=") return cmp == 0;
    if (op == L"<>" || op == L"!=") return cmp != 0;
    if (op == L"<") return cmp < 0;
    if (op == L">") return cmp > 0;
    if (op == L"<=") return cmp <= 0;
    if (op == L">=") return cmp >= 0;
    // An operator with no case here, such as ==, throws WBEM_E_INVALID_QUERY, but only when some
    // instance reaches the comparison.
    throw ParseError{WBEM_E_INVALID_QUERY};
}

bool evaluate(const Node* n, const Instance& inst, const ClassData& cls) {
    switch (n->kind) {
    // And and Or short-circuit, so an error in a branch that no instance reaches is never raised.
    case Node::And: return evaluate(n->left.get(), inst, cls) && evaluate(n->right.get(), inst, cls);
    case Node::Or: return evaluate(n->left.get(), inst, cls) || evaluate(n->right.get(), inst, cls);
    case Node::Not: return !evaluate(n->left.get(), inst, cls);
    case Node::IsNull: {
        const Value* v = inst.find(n->property);
        bool isNull = !v || v->null;
        return n->negated ? !isNull : isNull;
    }
    case Node::Compare: break;
    }
    const Property* schema = cls.schemaProperty(n->property);
    const Value* v = inst.find(n->property);
    // An instance lacking the property is typed by the schema; checkProperties ensures that schema
    // is non-null here.
    CIMTYPE type = v ? v->type : schema->value.type;
    const Literal& lit = n->literal;
    // A NULL literal allows only the equality tests and matches by nullness: Name = NULL is true
    // for a missing or null value.
    if (lit.kind == LitKind::Null) {
        bool isNull = !v || v->null;
        if (n->op == L"=") return isNull;
        if (n->op == L"<>" || n->op == L"!=") return !isNull;
        throw ParseError{WBEM_E_INVALID_QUERY};
    }
    // The literal's kind must fit the property type before the value is examined, so a mismatch is
    // reported even for a null value. Types that are neither numeric nor boolean need a string
    // literal.
    if (isNumeric(type)) {
        if (lit.kind != LitKind::Number) throw ParseError{WBEM_E_TYPE_MISMATCH};
    } else if (type == CIM_BOOLEAN) {
        if (lit.kind != LitKind::Boolean) throw ParseError{WBEM_E_TYPE_MISMATCH};
    } else if (lit.kind != LitKind::String) {
        throw ParseError{WBEM_E_TYPE_MISMATCH};
    }
    // A null or missing value fails every comparison with a non-NULL literal, including <>.
    if (!v || v->null) return false;
    int cmp = 0;
    if (isNumeric(type)) {
        // Both sides are compared as long double, reading the field that matches the type: a
        // UINT32 value of 10 against the literal 9.5 gives x = 10 > y = 9.5, so cmp is 1.
        long double x = type == CIM_REAL32 || type == CIM_REAL64 ? static_cast<long double>(v->real)
                        : (type == CIM_UINT8 || type == CIM_UINT16 || type == CIM_UINT32 || type == CIM_UINT64)
                            ? static_cast<long double>(v->uint)
                            : static_cast<long double>(v->sint);
        long double y = std::wcstold(lit.text.c_str(), nullptr);
        cmp = x < y ? -1 : (x > y ? 1 : 0);
    } else if (type == CIM_BOOLEAN) {
        // false orders before true, so a comparison of the form x > FALSE holds for a true value.
        cmp = v->boolean == lit.boolean ? 0 : (v->boolean ? 1 : -1);
    } else {
        cmp = compareWide(v->text, lit.text);
    }
    return applyOp(n->op, cmp);
}

} // namespace

QueryResult runQuery(const std::wstring& ns, std::wstring_view wql) {
    QueryResult r;
    std::vector<Token> tokens;
    // A tokenizing failure returns the default empty result with WBEM_E_INVALID_QUERY.
    if (!tokenize(wql, tokens)) {
        r.status = WBEM_E_INVALID_QUERY;
        return r;
    }
    try {
        Parser p(std::move(tokens));
        p.expectKeyword(L"SELECT");
        std::vector<std::wstring> select;
        bool all = false;
        if (p.peek().kind == Tok::Star) {
            p.take();
            all = true;
        } else {
            do {
                Token t = p.take();
                if (t.kind != Tok::Ident) throw ParseError{WBEM_E_INVALID_QUERY};
                select.push_back(t.text);
            } while (p.peek().kind == Tok::Comma && (p.take(), true));
        }
        p.expectKeyword(L"FROM");
        Token cls = p.take();
        if (cls.kind != Tok::Ident) throw ParseError{WBEM_E_INVALID_QUERY};
        std::unique_ptr<Node> where;
        if (p.keyword(L"WHERE")) where = p.expression();
        // The full syntax is checked before the class is loaded, so a malformed query reports
        // WBEM_E_INVALID_QUERY even for an unknown class.
        if (!p.atEnd()) throw ParseError{WBEM_E_INVALID_QUERY};

        auto data = loadClass(ns, cls.text);
        if (!data) throw ParseError{WBEM_E_INVALID_CLASS};
        if (!all)
            for (auto& s : select) {
                const Property* prop = data->schemaProperty(s);
                if (!prop) throw ParseError{WBEM_E_INVALID_QUERY};
                // Selected names are stored in their schema spelling, which ClassObject::Get later
                // matches case-insensitively; duplicates in the list are kept.
                r.select.push_back(prop->name);
            }
        checkProperties(where.get(), *data);
        std::vector<Instance> matching;
        for (auto& inst : data->instances)
            if (!where || evaluate(where.get(), inst, *data)) matching.push_back(inst);
        // Only the matching instances stay in the result. On any ParseError, r.cls stays empty and
        // status carries the code.
        data->instances = std::move(matching);
        r.cls = std::move(*data);
    } catch (const ParseError& e) {
        r.status = e.status;
    }
    return r;
}

} // namespace platform::wmi
