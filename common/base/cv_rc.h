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

// The stages of a request passed to the host's set_status callback.
enum CVRequestStatus {
    CV_STATUS_DONE = 0,           // the exchange with the back ends is over
    CV_STATUS_EXCHANGE = 2,       // an attempt with a back end starts
    CV_STATUS_WRITE_REQUEST = 3,  // writing the request line and headers
    CV_STATUS_WRITE_BODY = 4,     // writing the request body (also for none)
    CV_STATUS_READ_RESPONSE = 5,  // reading the back end's status line
    CV_STATUS_READ_HEADERS = 6,   // reading the back end's headers
    CV_STATUS_WRITE_CLIENT = 7    // writing the answer's body to the client
};
