/* arm4.h: the C interface of an ARM 4.0 agent (Application Response
 * Measurement), as the plug-in calls it and as our agent libarm4.so
 * implements it.  The nineteen functions carry the interface's standard
 * names; the types, constants and result codes below are our own
 * declarations of that interface.
 *
 * Results: 0 success, a positive value a warning (the call did its work),
 * a negative value an error (the call did nothing).  No function keeps a
 * pointer passed to it after it returns; text and sub-buffers are copied.
 */
#ifndef CORVID_ARM4_H
#define CORVID_ARM4_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int8_t arm_int8_t;
typedef uint8_t arm_uint8_t;
typedef int16_t arm_int16_t;
typedef int32_t arm_int32_t;
typedef int64_t arm_int64_t;
typedef char arm_char_t;

typedef arm_int32_t arm_error_t;
typedef arm_int32_t arm_boolean_t;
typedef arm_int32_t arm_charset_t;
typedef arm_int32_t arm_tran_status_t;
typedef arm_int16_t arm_correlator_length_t;
typedef arm_int64_t arm_app_start_handle_t;
typedef arm_int64_t arm_tran_start_handle_t;
typedef arm_int64_t arm_tran_block_handle_t;
typedef arm_int64_t arm_arrival_time_t;  /* opaque, from arm_get_arrival_time */
typedef arm_int64_t arm_response_time_t; /* nanoseconds */
typedef arm_int64_t arm_stop_time_t;     /* milliseconds since 1970, or ARM_USE_CURRENT_TIME */

/* 16-byte identifiers of applications and transaction types. */
typedef struct arm_id_t {
    union {
        arm_uint8_t uint8[16];
        arm_int32_t int32[4];
        arm_int64_t int64[2];
    } id_u;
} arm_id_t;

/* Correlators: at most 512 bytes; the first two bytes hold the length of
 * the whole correlator (these two included), most significant byte first. */
#define ARM_CORR_MAX_LENGTH 512
typedef struct arm_correlator_t {
    arm_uint8_t opaque[ARM_CORR_MAX_LENGTH];
} arm_correlator_t;

#define ARM_MSG_BUFFER_LENGTH 256
typedef arm_char_t arm_message_buffer_t[ARM_MSG_BUFFER_LENGTH];

/* Flags. */
#define ARM_FLAG_NONE 0
#define ARM_FLAG_TRACE_REQUEST 1
#define ARM_FLAG_BIND_THREAD 2
#define ARM_FLAG_CORR_IN_PROCESS 4

/* Correlator flag numbers for arm_get_correlator_flags. */
#define ARM_CORR_FLAGNUM_APP_TRACE 1
#define ARM_CORR_FLAGNUM_AGENT_TRACE 2

/* Transaction status. */
#define ARM_STATUS_GOOD 0
#define ARM_STATUS_ABORTED 1
#define ARM_STATUS_FAILED 2
#define ARM_STATUS_UNKNOWN 3

/* Character sets (IANA MIB enum numbers). */
#define ARM_CHARSET_ASCII 3
#define ARM_CHARSET_UTF8 106

#define ARM_USE_CURRENT_TIME (-2)

/* Limits of the texts the agent keeps (longer ones are cut, with a
 * warning result). */
#define ARM_NAME_MAX_CHARS 127
#define ARM_PROPERTY_VALUE_MAX_CHARS 255
#define ARM_URI_MAX_CHARS 4095
#define ARM_CONTEXT_MAX_COUNT 20

/* Sub-buffers: each starts with its format number. */
#define ARM_SUBBUFFER_ARRIVAL_TIME 4
#define ARM_SUBBUFFER_APP_IDENTITY 102
#define ARM_SUBBUFFER_TRAN_IDENTITY 104
#define ARM_SUBBUFFER_TRAN_CONTEXT 105

typedef struct arm_subbuffer_t {
    arm_int32_t format;
} arm_subbuffer_t;

typedef struct arm_buffer4_t {
    arm_int32_t count;
    arm_subbuffer_t** subbuffer_array;
} arm_buffer4_t;

typedef struct arm_property_t {
    const arm_char_t* name;
    const arm_char_t* value;
} arm_property_t;

typedef struct arm_subbuffer_arrival_time_t {
    arm_subbuffer_t header; /* ARM_SUBBUFFER_ARRIVAL_TIME */
    arm_arrival_time_t opaque_time;
} arm_subbuffer_arrival_time_t;

typedef struct arm_subbuffer_app_identity_t {
    arm_subbuffer_t header; /* ARM_SUBBUFFER_APP_IDENTITY */
    arm_int32_t identity_property_count;
    const arm_property_t* identity_property_array;
    arm_int32_t context_name_count;
    const arm_char_t** context_name_array;
} arm_subbuffer_app_identity_t;

typedef struct arm_subbuffer_tran_identity_t {
    arm_subbuffer_t header; /* ARM_SUBBUFFER_TRAN_IDENTITY */
    arm_int32_t identity_property_count;
    const arm_property_t* identity_property_array;
    arm_int32_t context_name_count;
    const arm_char_t** context_name_array;
    const arm_char_t* uri;
} arm_subbuffer_tran_identity_t;

typedef struct arm_subbuffer_tran_context_t {
    arm_subbuffer_t header; /* ARM_SUBBUFFER_TRAN_CONTEXT */
    arm_int32_t context_value_count;
    const arm_char_t** context_value_array;
    const arm_char_t* uri;
} arm_subbuffer_tran_context_t;

/* Result codes of our agent. */
#define ARM_RC_OK 0
#define ARM_RC_W_TRUNCATED 1      /* a text was cut to its limit */
#define ARM_RC_W_PARENT_IGNORED 2 /* the parent correlator was not usable */
#define ARM_RC_W_IGNORED_DATA 3   /* extra context values or an unusable arrival time */
#define ARM_RC_E_NULL_ARG (-1)
#define ARM_RC_E_BAD_HANDLE (-2)
#define ARM_RC_E_BAD_ID (-3)
#define ARM_RC_E_BAD_CORRELATOR (-4)
#define ARM_RC_E_BAD_BUFFER (-5)
#define ARM_RC_E_BAD_FLAGS (-6)
#define ARM_RC_E_NO_MEMORY (-7)
#define ARM_RC_E_BAD_STATUS (-8)
#define ARM_RC_E_BAD_CHARSET (-9)
#define ARM_RC_E_BAD_NAME (-10)
#define ARM_RC_E_BAD_FLAGNUM (-11)

/* The environment variable naming the file our agent appends its JSON
 * lines to; unset or empty: nothing is written. */
#define ARM4_FILE_ENV "CORVID_ARM4_FILE"

arm_error_t arm_register_application(const arm_char_t* app_name, const arm_id_t* input_app_id, arm_int32_t flags,
                                     const arm_buffer4_t* buffer4, arm_id_t* output_app_id);
arm_error_t arm_destroy_application(const arm_id_t* app_id, arm_int32_t flags, const arm_buffer4_t* buffer4);
arm_error_t arm_start_application(const arm_id_t* app_id, const arm_char_t* app_group, const arm_char_t* app_instance,
                                  arm_int32_t flags, const arm_buffer4_t* buffer4, arm_app_start_handle_t* app_handle);
arm_error_t arm_register_transaction(const arm_id_t* app_id, const arm_char_t* tran_name, const arm_id_t* input_tran_id,
                                     arm_int32_t flags, const arm_buffer4_t* buffer4, arm_id_t* output_tran_id);
arm_error_t arm_start_transaction(arm_app_start_handle_t app_handle, const arm_id_t* tran_id,
                                  const arm_correlator_t* parent_correlator, arm_int32_t flags,
                                  const arm_buffer4_t* buffer4, arm_tran_start_handle_t* tran_handle,
                                  arm_correlator_t* current_correlator);
arm_error_t arm_stop_transaction(arm_tran_start_handle_t tran_handle, arm_tran_status_t tran_status, arm_int32_t flags,
                                 const arm_buffer4_t* buffer4);
arm_error_t arm_update_transaction(arm_tran_start_handle_t tran_handle, arm_int32_t flags,
                                   const arm_buffer4_t* buffer4);
arm_error_t arm_discard_transaction(arm_tran_start_handle_t tran_handle, arm_int32_t flags,
                                    const arm_buffer4_t* buffer4);
arm_error_t arm_block_transaction(arm_tran_start_handle_t tran_handle, arm_int32_t flags, const arm_buffer4_t* buffer4,
                                  arm_tran_block_handle_t* block_handle);
arm_error_t arm_unblock_transaction(arm_tran_start_handle_t tran_handle, arm_tran_block_handle_t block_handle,
                                    arm_int32_t flags, const arm_buffer4_t* buffer4);
arm_error_t arm_bind_thread(arm_tran_start_handle_t tran_handle, arm_int32_t flags, const arm_buffer4_t* buffer4);
arm_error_t arm_unbind_thread(arm_tran_start_handle_t tran_handle, arm_int32_t flags, const arm_buffer4_t* buffer4);
arm_error_t arm_report_transaction(arm_app_start_handle_t app_handle, const arm_id_t* tran_id,
                                   const arm_correlator_t* parent_correlator,
                                   const arm_correlator_t* current_correlator, arm_tran_status_t tran_status,
                                   arm_response_time_t response_time, arm_stop_time_t stop_time, arm_int32_t flags,
                                   const arm_buffer4_t* buffer4);
arm_error_t arm_generate_correlator(arm_app_start_handle_t app_handle, const arm_id_t* tran_id,
                                    const arm_correlator_t* parent_correlator, arm_int32_t flags,
                                    const arm_buffer4_t* buffer4, arm_correlator_t* current_correlator);
arm_error_t arm_get_correlator_length(const arm_correlator_t* correlator, arm_correlator_length_t* length);
arm_error_t arm_get_correlator_flags(const arm_correlator_t* correlator, arm_int32_t corr_flag_num,
                                     arm_boolean_t* flag);
arm_error_t arm_get_arrival_time(arm_arrival_time_t* opaque_time);
arm_error_t arm_get_error_message(arm_charset_t charset, arm_error_t code, arm_message_buffer_t msg);
arm_error_t arm_is_charset_supported(arm_charset_t charset, arm_boolean_t* supported);

#ifdef __cplusplus
}
#endif

#endif /* CORVID_ARM4_H */
