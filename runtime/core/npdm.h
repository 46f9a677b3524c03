#pragma once
// What start-up reads of the game's "exefs/main.npdm".
#include "host/types.h"

// The npdm's system resource size (0 without a valid file); read by GetInfo.
extern u64 npdm_system_resource_size;

// 1 when "<data_dir>exefs/main.npdm" is a META header asking for a 36-bit space.
i32 npdm_wants_36bit(const char* data_dir);

// The u32 system resource size at 0x14, or 0 when the file is missing, short or not META.
u64 npdm_read_system_resource_size(const char* data_dir);
