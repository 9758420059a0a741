// The filter manager's registration side: filters, their instances on the machine's volumes,
// unregistration with the rundown of their ports, and the default port security descriptor.
#include <mutex>
#include <vector>

#include "PortsRundown.h"
#include "nt/fltkernel.h"
#include "host/kernel.h"
#include "host/machine.h"

struct FLT_VOLUME {
    wchar_t letter;
};

struct FLT_INSTANCE {
    PFLT_VOLUME volume;
};

struct FLT_FILTER {
    ULONG magic;
    PDRIVER_OBJECT driver;
    FLT_REGISTRATION registration;
    bool started;
    std::vector<FLT_INSTANCE*>* instances;
};

namespace {

constexpr ULONG kFilterMagic = 0x544C4946; // "FILT"
constexpr ULONG kFilterTag = platform::kernel::poolTag("FMfl");
constexpr ULONG kInstanceTag = platform::kernel::poolTag("FMin");
constexpr ULONG kSecurityTag = platform::kernel::poolTag("FMsd");

struct Filters {
    std::mutex lock;
    std::vector<PFLT_FILTER> all;
};

Filters& filters() {
    static Filters* f = new Filters();
    return *f;
}

// The volumes of the machine, one per drive; they live as long as the process.
std::vector<PFLT_VOLUME> volumes() {
    static std::mutex lock;
    static std::vector<FLT_VOLUME*>* known = new std::vector<FLT_VOLUME*>();
    std::lock_guard<std::mutex> guard(lock);
    std::vector<PFLT_VOLUME> result;
    for (const platform::Drive& drive : platform::drives()) {
        FLT_VOLUME* volume = nullptr;
        for (FLT_VOLUME* v : *known)
            if (v->letter == drive.letter) volume = v;
        if (!volume) {
            volume = new FLT_VOLUME{drive.letter};
            known->push_back(volume);
        }
        result.push_back(volume);
    }
    return result;
}

FLT_RELATED_OBJECTS relatedObjects(PFLT_FILTER filter, FLT_INSTANCE* instance) {
    FLT_RELATED_OBJECTS objects{};
    objects.Size = sizeof objects;
    objects.Filter = filter;
    objects.Volume = instance->volume;
    objects.Instance = instance;
    return objects;
}

bool isRegistered(PFLT_FILTER filter) {
    Filters& f = filters();
    std::lock_guard<std::mutex> guard(f.lock);
    for (PFLT_FILTER known : f.all)
        if (known == filter) return true;
    return false;
}

} // namespace

NTSTATUS FltRegisterFilter(PDRIVER_OBJECT Driver, const FLT_REGISTRATION* Registration, PFLT_FILTER* RetFilter) {
    PAGED_CODE();
    if (!Driver || !Registration || !RetFilter) return STATUS_INVALID_PARAMETER;
    *RetFilter = nullptr;
    if (Registration->Size != sizeof(FLT_REGISTRATION) || Registration->Version != FLT_REGISTRATION_VERSION ||
        Registration->ContextRegistration)
        return STATUS_INVALID_PARAMETER;
    Filters& f = filters();
    std::lock_guard<std::mutex> guard(f.lock);
    for (PFLT_FILTER known : f.all)
        if (known->driver == Driver) return STATUS_FLT_INSTANCE_ALTITUDE_COLLISION;
    auto* filter = static_cast<PFLT_FILTER>(ExAllocatePoolWithTag(NonPagedPool, sizeof(FLT_FILTER), kFilterTag));
    if (!filter) return STATUS_INSUFFICIENT_RESOURCES;
    filter->magic = kFilterMagic;
    filter->driver = Driver;
    filter->registration = *Registration;
    filter->started = false;
    filter->instances = new std::vector<FLT_INSTANCE*>();
    f.all.push_back(filter);
    *RetFilter = filter;
    return STATUS_SUCCESS;
}

NTSTATUS FltStartFiltering(PFLT_FILTER Filter) {
    PAGED_CODE();
    if (!Filter || !isRegistered(Filter)) return STATUS_INVALID_PARAMETER;
    if (Filter->started) return STATUS_INVALID_DEVICE_STATE;
    for (PFLT_VOLUME volume : volumes()) {
        auto* instance = static_cast<FLT_INSTANCE*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(FLT_INSTANCE), kInstanceTag));
        if (!instance) return STATUS_INSUFFICIENT_RESOURCES; // the instances made so far stay until unregistration
        instance->volume = volume;
        NTSTATUS status = STATUS_SUCCESS;
        if (Filter->registration.InstanceSetupCallback) {
            FLT_RELATED_OBJECTS objects = relatedObjects(Filter, instance);
            status = Filter->registration.InstanceSetupCallback(&objects, FLTFL_INSTANCE_SETUP_AUTOMATIC_ATTACHMENT,
                                                                FILE_DEVICE_DISK_FILE_SYSTEM, FLT_FSTYPE_UNKNOWN);
        }
        if (NT_SUCCESS(status))
            Filter->instances->push_back(instance);
        else
            ExFreePoolWithTag(instance, kInstanceTag);
    }
    Filter->started = true;
    return STATUS_SUCCESS;
}

VOID FltUnregisterFilter(PFLT_FILTER Filter) {
    PAGED_CODE();
    if (!Filter || Filter->magic != kFilterMagic || !isRegistered(Filter))
        KeBugCheckEx(0x000000C4u, 0xF0, reinterpret_cast<ULONG_PTR>(Filter), 0, 0); // unregistering an unknown filter
    for (FLT_INSTANCE* instance : *Filter->instances) {
        FLT_RELATED_OBJECTS objects = relatedObjects(Filter, instance);
        if (Filter->registration.InstanceTeardownStartCallback)
            Filter->registration.InstanceTeardownStartCallback(&objects, FLTFL_INSTANCE_TEARDOWN_FILTER_UNLOAD);
        if (Filter->registration.InstanceTeardownCompleteCallback)
            Filter->registration.InstanceTeardownCompleteCallback(&objects, FLTFL_INSTANCE_TEARDOWN_FILTER_UNLOAD);
        ExFreePoolWithTag(instance, kInstanceTag);
    }
    delete Filter->instances;
    platform::closeFilterPorts(Filter);
    {
        Filters& f = filters();
        std::lock_guard<std::mutex> guard(f.lock);
        for (auto it = f.all.begin(); it != f.all.end(); ++it) {
            if (*it == Filter) {
                f.all.erase(it);
                break;
            }
        }
    }
    Filter->magic = 0;
    ExFreePoolWithTag(Filter, kFilterTag);
}

namespace {
struct DefaultSecurityDescriptor {
    ULONG revision;
    ACCESS_MASK access; // granted to SYSTEM and Administrators; the port's peer check enforces it
};
} // namespace

NTSTATUS FltBuildDefaultSecurityDescriptor(PSECURITY_DESCRIPTOR* SecurityDescriptor, ACCESS_MASK DesiredAccess) {
    PAGED_CODE();
    if (!SecurityDescriptor) return STATUS_INVALID_PARAMETER;
    auto* sd = static_cast<DefaultSecurityDescriptor*>(
        ExAllocatePoolWithTag(PagedPool, sizeof(DefaultSecurityDescriptor), kSecurityTag));
    *SecurityDescriptor = sd;
    if (!sd) return STATUS_INSUFFICIENT_RESOURCES;
    sd->revision = 1;
    sd->access = DesiredAccess;
    return STATUS_SUCCESS;
}

VOID FltFreeSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor) {
    if (SecurityDescriptor) ExFreePoolWithTag(SecurityDescriptor, kSecurityTag);
}

namespace platform::kernel {

size_t registeredFilters() {
    Filters& f = filters();
    std::lock_guard<std::mutex> guard(f.lock);
    return f.all.size();
}

NTSTATUS unloadDriverFilter(PDRIVER_OBJECT driver, ULONG flags) {
    PFLT_FILTER filter = nullptr;
    {
        Filters& f = filters();
        std::lock_guard<std::mutex> guard(f.lock);
        for (PFLT_FILTER known : f.all)
            if (known->driver == driver) filter = known;
    }
    if (!filter) return STATUS_FLT_FILTER_NOT_FOUND;
    PFLT_FILTER_UNLOAD_CALLBACK unload = filter->registration.FilterUnloadCallback;
    if (!unload || (filter->registration.Flags & FLTFL_REGISTRATION_DO_NOT_SUPPORT_SERVICE_STOP)) return STATUS_FLT_DO_NOT_DETACH;
    // The callback unregisters the filter itself; the filter may be gone once it returns.
    return unload(flags);
}

} // namespace platform::kernel
