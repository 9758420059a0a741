// The driver's hash list: 1024 buckets of digests, each with its own reader/writer lock, built
// privately from an update and published whole by one interlocked exchange.
#include "Driver.h"

ImageHashTable* volatile CurrentHashList = nullptr;
ERESOURCE CurrentHashListLock;

LONG64 volatile HashListBuildComparisons = 0;

namespace {

ULONG bucketOf(const ImageDigest* digest) { return digest->words[0] & (kHashBuckets - 1); }

void traceDuplicate(const ImageDigest* digest, ULONG type) {
    if (DebugLevel & TRACE_DETAIL) {
        char text[41];
        HashToString(digest, text);
        DbgPrint("Adding hash: %s, type = %x found, unique required\n", text, type);
    }
}

// Allocates an entry and appends it to the tail of its bucket, whatever the bucket holds.
void AppendHashListEntry(ImageHashTable* table, const ImageDigest* digest, ULONG type) {
    auto* entry = static_cast<HashListEntry*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(HashListEntry), kTagHashEntry));
    if (!entry) {
        DUSKEL_TRACE(TRACE_ERROR, "Add hash, not enough memory\n");
        return;
    }
    entry->digest = *digest;
    entry->type = type;
    HashBucket* bucket = &table->buckets[bucketOf(digest)];
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&bucket->lock, TRUE);
    InsertTailList(&bucket->head, &entry->links);
    ExReleaseResourceLite(&bucket->lock);
    KeLeaveCriticalRegion();
}

// A total order of digests (word by word); the duplicate check needs only some order.
LONG CompareHashes(const ImageDigest* a, const ImageDigest* b, LONG64* comparisons) {
    ++*comparisons;
    for (int i = 0; i < 5; ++i)
        if (a->words[i] != b->words[i]) return a->words[i] < b->words[i] ? -1 : 1;
    return 0;
}

HashListEntry* entryOf(LIST_ENTRY* link) { return CONTAINING_RECORD(link, HashListEntry, links); }

// Sorts a chain linked through Flink (null-terminated) by digest with a bottom-up merge sort:
// n log n comparisons at most, no recursion, and stable, so among equal digests the entry
// appended first stays first.
LIST_ENTRY* SortChain(LIST_ENTRY* chain, LONG64* comparisons) {
    for (ULONG width = 1;; width *= 2) {
        LIST_ENTRY* p = chain;
        LIST_ENTRY* tail = nullptr;
        chain = nullptr;
        ULONG merges = 0;
        while (p) {
            ++merges;
            LIST_ENTRY* q = p;
            ULONG pLength = 0;
            while (q && pLength < width) {
                q = q->Flink;
                ++pLength;
            }
            ULONG qLength = width;
            while (pLength > 0 || (qLength > 0 && q)) {
                LIST_ENTRY* next;
                if (pLength == 0) {
                    next = q;
                    q = q->Flink;
                    --qLength;
                } else if (qLength == 0 || !q || CompareHashes(&entryOf(p)->digest, &entryOf(q)->digest, comparisons) <= 0) {
                    next = p;
                    p = p->Flink;
                    --pLength;
                } else {
                    next = q;
                    q = q->Flink;
                    --qLength;
                }
                if (tail)
                    tail->Flink = next;
                else
                    chain = next;
                tail = next;
            }
            p = q;
        }
        tail->Flink = nullptr;
        if (merges <= 1) return chain;
    }
}

// Leaves the first entry of each digest in the bucket and frees the later ones: the bucket is
// taken out as a chain, sorted, and put back without the duplicates (in digest order).
void RemoveLaterDuplicates(HashBucket* bucket, LONG64* comparisons) {
    LIST_ENTRY* duplicates = nullptr;
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&bucket->lock, TRUE);
    if (bucket->head.Flink != bucket->head.Blink) { // two entries or more
        bucket->head.Blink->Flink = nullptr;
        LIST_ENTRY* chain = SortChain(bucket->head.Flink, comparisons);
        InitializeListHead(&bucket->head);
        HashListEntry* kept = nullptr;
        while (chain) {
            LIST_ENTRY* link = chain;
            chain = chain->Flink;
            if (kept && CompareHashes(&kept->digest, &entryOf(link)->digest, comparisons) == 0) {
                link->Flink = duplicates;
                duplicates = link;
            } else {
                kept = entryOf(link);
                InsertTailList(&bucket->head, link);
            }
        }
    }
    ExReleaseResourceLite(&bucket->lock);
    KeLeaveCriticalRegion();
    while (duplicates) {
        HashListEntry* entry = entryOf(duplicates);
        duplicates = duplicates->Flink;
        traceDuplicate(&entry->digest, entry->type);
        ExFreePoolWithTag(entry, kTagHashEntry);
    }
}

} // namespace

void HashToString(const ImageDigest* digest, char text[41]) {
    static const char hex[] = "0123456789ABCDEF";
    const UCHAR* bytes = reinterpret_cast<const UCHAR*>(digest->words);
    for (int i = 0; i < 20; ++i) {
        text[2 * i] = hex[bytes[i] >> 4];
        text[2 * i + 1] = hex[bytes[i] & 15];
    }
    text[40] = 0;
}

ImageHashTable* AllocateHashList() {
    auto* table = static_cast<ImageHashTable*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ImageHashTable), kTagHashTable));
    if (!table) {
        DUSKEL_TRACE(TRACE_ERROR, "Failed to allocate hash list, not enough memory\n");
        return nullptr;
    }
    for (ULONG i = 0; i < kHashBuckets; ++i) {
        InitializeListHead(&table->buckets[i].head);
        ExInitializeResourceLite(&table->buckets[i].lock);
    }
    return table;
}

BOOLEAN FindHashListEntry(ImageHashTable* table, const ImageDigest* digest, ULONG* type) {
    HashBucket* bucket = &table->buckets[bucketOf(digest)];
    BOOLEAN found = FALSE;
    KeEnterCriticalRegion();
    ExAcquireResourceSharedLite(&bucket->lock, TRUE);
    for (LIST_ENTRY* link = bucket->head.Flink; link != &bucket->head; link = link->Flink) {
        HashListEntry* entry = CONTAINING_RECORD(link, HashListEntry, links);
        if (AreHashesEqual(&entry->digest, digest)) {
            *type = entry->type;
            found = TRUE;
            break;
        }
    }
    ExReleaseResourceLite(&bucket->lock);
    KeLeaveCriticalRegion();
    return found;
}

void AddHashListEntry(ImageHashTable* table, const ImageDigest* digest, ULONG type) {
    ULONG existing;
    if (FindHashListEntry(table, digest, &existing)) {
        traceDuplicate(digest, type);
        return;
    }
    AppendHashListEntry(table, digest, type);
}

void RemoveHashListEntry(ImageHashTable* table, HashListEntry* entry) {
    HashBucket* bucket = &table->buckets[bucketOf(&entry->digest)];
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&bucket->lock, TRUE);
    RemoveEntryList(&entry->links);
    ExReleaseResourceLite(&bucket->lock);
    KeLeaveCriticalRegion();
    ExFreePoolWithTag(entry, kTagHashEntry);
}

void FreeHashList(ImageHashTable* table) {
    for (ULONG i = 0; i < kHashBuckets; ++i) {
        HashBucket* bucket = &table->buckets[i];
        while (!IsListEmpty(&bucket->head))
            RemoveHashListEntry(table, CONTAINING_RECORD(bucket->head.Flink, HashListEntry, links));
        ExDeleteResourceLite(&bucket->lock);
    }
    ExFreePoolWithTag(table, kTagHashTable);
}

BOOLEAN FindInCurrentHashList(const ImageDigest* digest, ULONG* type) {
    BOOLEAN found = FALSE;
    KeEnterCriticalRegion();
    ExAcquireResourceSharedLite(&CurrentHashListLock, TRUE);
    auto* table = static_cast<ImageHashTable*>(ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&CurrentHashList)));
    if (table) found = FindHashListEntry(table, digest, type);
    ExReleaseResourceLite(&CurrentHashListLock);
    KeLeaveCriticalRegion();
    return found;
}

void FillHashList(ImageHashTable* table, const HashRecord* records, ULONG count) {
    // Every record is appended first and the duplicates are dropped per bucket afterwards, so
    // the build costs n log n comparisons however many digests share a bucket (one lookup per
    // record would cost the square of a crowded bucket). The result is that of adding the records
    // one by one in message order: the first record of a digest that could be allocated stays.
    for (ULONG i = 0; i < count; ++i) {
        ImageDigest digest;
        RtlCopyMemory(&digest, records[i].digest, sizeof digest);
        AppendHashListEntry(table, &digest, records[i].flag ? 1 : 0);
    }
    LONG64 comparisons = 0;
    for (ULONG i = 0; i < kHashBuckets; ++i) RemoveLaterDuplicates(&table->buckets[i], &comparisons);
    InterlockedExchangeAdd64(&HashListBuildComparisons, comparisons);
}

void PublishHashList(ImageHashTable* table) {
    // Publishing waits for the lookups that may still walk the previous table; once the
    // exchange is done none can reach it any more, so it is freed at once.
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&CurrentHashListLock, TRUE);
    auto* previous = static_cast<ImageHashTable*>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&CurrentHashList), table));
    ExReleaseResourceLite(&CurrentHashListLock);
    KeLeaveCriticalRegion();
    if (previous) FreeHashList(previous);
}
