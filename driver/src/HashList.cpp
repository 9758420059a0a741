// The driver's hash list: 1024 buckets of digests, each with its own reader/writer lock, built
// privately from an update and published whole by one interlocked exchange.
#include "Driver.h"

ImageHashTable* volatile CurrentHashList = nullptr;
ERESOURCE CurrentHashListLock;

namespace {

ULONG bucketOf(const ImageDigest* digest) { return digest->words[0] & (kHashBuckets - 1); }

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
        if (DebugLevel & TRACE_DETAIL) {
            char text[41];
            HashToString(digest, text);
            DbgPrint("Adding hash: %s, type = %x found, unique required\n", text, type);
        }
        return;
    }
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
    for (ULONG i = 0; i < count; ++i) {
        ImageDigest digest;
        RtlCopyMemory(&digest, records[i].digest, sizeof digest);
        AddHashListEntry(table, &digest, records[i].flag ? 1 : 0);
    }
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
