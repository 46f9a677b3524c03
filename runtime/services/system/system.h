#pragma once
// The small services, each answering with fixed values so the game sees an
// offline console with one user and nothing to report: logging, parental
// controls, network, friends, application management, sockets, SSL, play
// reports, captures, error context, power state, fatal errors, random bytes,
// multimedia, NFC, delivery caches, add-on content, the IR camera, Mii, local
// wireless, the security monitor and the word filter. One file per service.
#include "ipc/ipc.h"

// Results of the offline console.
inline constexpr u32 nifm_result_no_connection = 0x2586E;
inline constexpr u32 friend_result_unavailable = 0x1E79;
inline constexpr u32 nfp_result_no_device = 0x8073;
inline constexpr u32 bcat_result_not_found = 0x47A;
inline constexpr u32 aoc_result_purchase = 0x320A4;

// A new unsignaled (or signaled) event owned by its handle alone, as a copy handle.
void system_push_new_event(IpcRequest* request, const char* name, bool signaled = false);

IpcService* lm_open_service();
u32 lm_handler(IpcService* service, IpcRequest* request);
u32 lm_logger_handler(IpcService* service, IpcRequest* request);
// The text of a log packet ("[game lm] " is logged before it); empty when
// the packet holds none. `text` has room for lm_text_limit + 1 bytes.
inline constexpr u32 lm_text_limit = 1000;
u32 lm_parse_packet(const u8* packet, u64 size, char* text);

IpcService* pctl_open_service();
u32 pctl_handler(IpcService* service, IpcRequest* request);
u32 pctl_parental_control_service_handler(IpcService* service, IpcRequest* request);

IpcService* nifm_open_service();
u32 nifm_handler(IpcService* service, IpcRequest* request);
u32 nifm_general_service_handler(IpcService* service, IpcRequest* request);
u32 nifm_request_handler(IpcService* service, IpcRequest* request);

IpcService* friend_open_service();
u32 friend_handler(IpcService* service, IpcRequest* request);
u32 friend_service_handler(IpcService* service, IpcRequest* request);
u32 friend_notification_service_handler(IpcService* service, IpcRequest* request);

IpcService* ns_open_service();
u32 ns_handler(IpcService* service, IpcRequest* request);

IpcService* bsd_open_service();
u32 bsd_handler(IpcService* service, IpcRequest* request);

IpcService* ssl_open_service();
u32 ssl_handler(IpcService* service, IpcRequest* request);

// Every command succeeds silently.
IpcService* prepo_open_service();
IpcService* caps_open_service();
IpcService* ectx_open_service();
u32 prepo_handler(IpcService* service, IpcRequest* request);
u32 caps_handler(IpcService* service, IpcRequest* request);
u32 ectx_handler(IpcService* service, IpcRequest* request);

IpcService* psm_open_service();
u32 psm_handler(IpcService* service, IpcRequest* request);
u32 psm_session_handler(IpcService* service, IpcRequest* request);

// Every command ends the program: "The game called fatal:u (code %x)".
IpcService* fatal_open_service();
u32 fatal_handler(IpcService* service, IpcRequest* request);

// One xorshift64 generator for the process, stepped once per byte and never
// reseeded, so runs repeat.
IpcService* csrng_open_service();
u32 csrng_handler(IpcService* service, IpcRequest* request);
inline constexpr u64 csrng_seed = 0x9E3779B97F4A7C15;
// One atomic step: the new state's low byte.
u8 csrng_next_byte();
void csrng_reset_for_test();

IpcService* mm_open_service();
u32 mm_handler(IpcService* service, IpcRequest* request);

IpcService* nfp_open_service();
u32 nfp_handler(IpcService* service, IpcRequest* request);
IpcService* nfp_user_create();
u32 nfp_user_handler(IpcService* service, IpcRequest* request);

IpcService* bcat_open_service();
u32 bcat_handler(IpcService* service, IpcRequest* request);
u32 bcat_service_handler(IpcService* service, IpcRequest* request);
u32 bcat_delivery_cache_storage_service_handler(IpcService* service, IpcRequest* request);
u32 bcat_delivery_cache_progress_service_handler(IpcService* service, IpcRequest* request);
u32 bcat_delivery_cache_file_service_handler(IpcService* service, IpcRequest* request);
u32 bcat_delivery_cache_directory_service_handler(IpcService* service, IpcRequest* request);

IpcService* aoc_open_service();
u32 aoc_handler(IpcService* service, IpcRequest* request);
u32 aoc_purchase_event_manager_handler(IpcService* service, IpcRequest* request);
// The first add-on id of a program: its base with the low 12 bits cleared, + 0x1000.
u64 aoc_add_on_base_id(u64 program_id);

IpcService* irs_open_service();
u32 irs_handler(IpcService* service, IpcRequest* request);

IpcService* mii_open_service();
u32 mii_handler(IpcService* service, IpcRequest* request);
u32 mii_database_service_handler(IpcService* service, IpcRequest* request);
inline constexpr u32 mii_record_size = 88;
extern const u8 mii_default_record[mii_record_size];
void mii_reset_for_test();

IpcService* ldn_open_service();
u32 ldn_handler(IpcService* service, IpcRequest* request);

IpcService* spl_open_service();
u32 spl_handler(IpcService* service, IpcRequest* request);

IpcService* ngc_open_service();
u32 ngc_handler(IpcService* service, IpcRequest* request);
