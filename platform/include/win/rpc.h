// UUID creation.
#pragma once

#include "win/basetypes.h"

using RPC_STATUS = LONG;
#define RPC_S_OK 0
#define RPC_S_UUID_LOCAL_ONLY 1824
#define RPC_S_UUID_NO_ADDRESS 1739

// A random (version 4, variant 1) UUID from the kernel's random source.
RPC_STATUS UuidCreate(UUID* uuid);
