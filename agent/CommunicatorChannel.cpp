/*
 * Forwards each ServerChannel call unchanged to the communicator it holds by reference.
 * Notifications, OS-event batches and reported-image digests therefore all land in the
 * communicator's own queues and set. The channel keeps no state of its own.
 */
#include "agent/CommunicatorChannel.h"

namespace tavrin {

pplx::task<web::json::value> CommunicatorChannel::sendNotification(const std::wstring& path,
                                                                   const web::json::value& body,
                                                                   NotificationKind kind) {
    // The task returned is the communicator's own; the kind defaults to Kept in the declaration.
    return communicator_.sendNotification(path, body, kind);
}

void CommunicatorChannel::queueOsEvents(std::vector<web::json::value> items) {
    communicator_.queueOsEvents(std::move(items));
}

bool CommunicatorChannel::isImageReported(const Sha1Digest& digest) const {
    return communicator_.isImageReported(digest);
}

void CommunicatorChannel::addReportedImageHash(const Sha1Digest& digest) { communicator_.addReportedImageHash(digest); }

} // namespace tavrin
