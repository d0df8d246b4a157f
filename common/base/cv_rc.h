// Result codes returned by the pipeline's functions, the request handler
// and the ESI processor.
#pragma once

enum {
    CV_RC_OK = 0,
    CV_RC_NOT_HANDLED = 1,
    CV_RC_SERVER_FAILED = 2,
    CV_RC_INTERNAL_ERROR = 3,
    CV_RC_NOT_FOUND = 4,
    CV_RC_NO_RESOURCES = 5,
    CV_RC_BAD_REQUEST = 6,
    CV_RC_CLIENT_ERROR = 7,
    CV_RC_SERVER_BUSY = 8,
    CV_RC_POST_TOO_LARGE = 9,
    CV_RC_RETRY_ELSEWHERE = 10,
    CV_RC_SERVER_IO_ERROR = 11,
    CV_RC_UNTRUSTED_PROXY = 12,
    CV_RC_SERVER_FAILED_NO_RETRY = 13,
    CV_RC_TIMED_OUT = 14,
    CV_RC_TIMED_OUT_MARK_DOWN = 15,
    CV_RC_NO_ROUTE = 16,
    CV_RC_PT_UPDATED = 23,
    CV_RC_PT_NOT_UPDATED = 24
};
