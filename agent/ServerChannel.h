// What the agent core needs of its link to the management server: notifications, the queue of
// OS-event graph items that goes out as system traces, and the set of image digests whose graph
// has been queued in this run. The communicator provides it; tests record what arrives.
#pragma once

#include <string>
#include <vector>

#include <cpprest/json.h>
#include <pplx/pplxtasks.h>

#include "Communicator/NotificationKind.h"
#include "config/Asset.h"

namespace tavrin {

class ServerChannel {
public:
    virtual ~ServerChannel() = default;

    // Queues a notification (path and body are copied). The task completes with the server's
    // reply (null when the notification was dropped) or fails ("shutting down"). The kind tells what
    // the queue may drop first when it is full.
    virtual pplx::task<web::json::value> sendNotification(const std::wstring& path, const web::json::value& body,
                                                          NotificationKind kind = NotificationKind::Kept) = 0;

    // Appends the items of one graph at the back of the OS-event queue in one step, under the
    // queue's lock, so that no other graph's items come between them.
    virtual void queueOsEvents(std::vector<web::json::value> items) = 0;

    // The digests of the images whose graph has been queued; used by the main-loop thread only.
    virtual bool isImageReported(const Sha1Digest& digest) const = 0;
    virtual void addReportedImageHash(const Sha1Digest& digest) = 0;
};

} // namespace tavrin
