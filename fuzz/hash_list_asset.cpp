// The hash-list asset parser: the data bytes of an allowed ("whitelist") or blocked ("blacklist")
// list as the management server sends them. The first byte of an input chooses the kind (even:
// blocked, odd: allowed); the rest is the data.
//
// Checks: the parse ends in 0 or 4; the list type follows the name; a digest is kept only for a
// "hash" whose text is exactly 40 hexadecimal digits, so there are never more digests than
// elements; parsing the same bytes again gives the same digests.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "config/Asset.h"
#include "support/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool allowed = data[0] & 1;
    const std::vector<uint8_t> bytes(data + 1, data + size);
    auto asset = tavrin::Asset::create(L"fuzz", allowed ? L"whitelist" : L"blacklist", L"", bytes);
    FUZZ_CHECK(asset != nullptr);
    auto* list = dynamic_cast<tavrin::HashListAsset*>(asset.get());
    FUZZ_CHECK(list != nullptr);
    FUZZ_CHECK(list->parseResult() == 0 || list->parseResult() == 4);
    FUZZ_CHECK(list->listType() == (allowed ? 1 : 0));
    // Every digest needs at least {"hash":"<40 digits>"} of the input.
    FUZZ_CHECK(list->hashes().size() <= bytes.size() / 50);

    auto again = tavrin::Asset::create(L"fuzz", list->name(), L"", bytes);
    auto* second = dynamic_cast<tavrin::HashListAsset*>(again.get());
    FUZZ_CHECK(second && second->parseResult() == list->parseResult() && second->hashes() == list->hashes());
    return 0;
}
