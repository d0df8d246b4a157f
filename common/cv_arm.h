// cv_arm: ARM 4.0 instrumentation.  When the request-metrics settings
// switch ARM on, the agent library "libarm4.so" is loaded; the plug-in
// registers itself as one application with one transaction type, starts a
// transaction for each request (continuing the caller's transaction when
// the request carries a parent correlator in "arm_correlator"), marks it
// blocked while a back end works on the request, stops it with a status
// from the HTTP status, and passes its own correlator to the back end.
//
// The library is looked up by name in the system's standard places, or
// at the absolute path in the environment variable CORVID_ARM_LIBRARY.
// No ARM failure fails a request; each ARM error is logged once per cause.
#pragma once
#include <atomic>

#include "arm4.h"
#include "cv_request_info.h"

#define CV_ARM_LIBRARY_NAME "libarm4.so"
#define CV_ARM_LIBRARY_ENV "CORVID_ARM_LIBRARY"
#define CV_ARM_CORRELATOR_HEADER "arm_correlator"
// Text of a correlator: two hexadecimal digits per byte and a terminator.
#define CV_ARM_CORR_STRING_SIZE (2 * ARM_CORR_MAX_LENGTH + 1)
// Longest incoming correlator text accepted.
#define CV_ARM_CORR_TEXT_MAX (2 * ARM_CORR_MAX_LENGTH)

// The process's registration (one per process, created by the host adapter).
struct armInitArgs_t {
    arm_app_start_handle_t appStartHandle;
    arm_id_t applicationId;
    arm_id_t transactionId;
    // 1 once registration succeeded; stored last, after the handles above,
    // so that a request that reads 1 also sees them.
    std::atomic<int> AppRegistered;
    char* instanceName;  // owned: the application group ("Tundra")
    char* instanceID;    // owned: the process id as ten digits
};

// One request's transaction (created when the request arrives, freed when
// it ends; owned by the request's thread).
struct armReqArgs_t {
    arm_correlator_t curCorrelator;
    int parCorValid;
    arm_correlator_t armParCorrelator;
    arm_tran_start_handle_t startHandle;
    arm_tran_block_handle_t blockHandle;
    int blocked;     // blockHandle names an open block
    int tranStatus;  // HTTP status of the answer; 3 (unknown) until one is sent
    char curCorrString[CV_ARM_CORR_STRING_SIZE];
    int tranStarted;
    int arrivalValid;
    arm_subbuffer_arrival_time_t arrival_time;
};

// Loads the agent and looks up its nineteen functions; 1 when all are
// there (the library then stays loaded), else 0.
int loadArmLibrary();
// 1 once loadArmLibrary succeeded in this process.
int armLibraryIsLoaded();

armInitArgs_t* armCreate();
void armDestroy(armInitArgs_t* armInit);
armReqArgs_t* armReqCreate();
void armReqDestroy(armReqArgs_t* armReq);

// Registration of the application, its instance and the transaction type
// (at start-up, and again from armStart while not registered).
void _armInitialize(armInitArgs_t* armInitArg);
void _armUnInitialize(armInitArgs_t* armInitArg);

// Starts reqInfo->armArg's transaction (reqInfo->armInit is the process's
// registration); inCorrString is the client's "arm_correlator" or null.
// When the start fails, the request's arguments are freed and
// reqInfo->armArg is cleared.
void armStart(CVRequestInfo* reqInfo, const char* inCorrString);
// Stops a started transaction; tranStatus is the HTTP status or 3.
void armStop(arm_tran_start_handle_t startHandle, int tranStatus);
// The ARM status for an HTTP status: 3 stays 3, 500 and above 1, 400 to
// 499 2, anything else 0.
int armStatusFor(int tranStatus);
// Marks the request's transaction blocked on the back end (and back);
// only for requests that passed the request-metrics filters.  1 when the
// transaction was blocked (unblocked), else 0.
int armBlock(CVRequestInfo* reqInfo);
int armUnBlock(CVRequestInfo* reqInfo);

// The current configuration's ARM flag (0 without a configuration).
int isArmEnabled();
int armGetPID();

// corr_in as upper-case hexadecimal text into corr_out (at least
// CV_ARM_CORR_STRING_SIZE bytes); "" when the agent does not give a length
// of 1 to 512 bytes.
void _stringifyCorrelator(const arm_correlator_t* corr_in, char* corr_out);
// Decodes the text into corr_out, which is zeroed first; the number of
// bytes decoded, or 0 for an odd-length, too long or empty text.
int _deStringifyCorrelator(arm_correlator_t* corr_out, const char* corr_in);
