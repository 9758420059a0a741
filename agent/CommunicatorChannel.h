// The agent core's server channel over the communicator: notifications go through its queue, the
// OS-event graphs into its system-trace queue, the reported image digests into its set.
#pragma once

#include "Communicator/Communicator.h"
#include "agent/ServerChannel.h"

namespace tavrin {

class CommunicatorChannel : public ServerChannel {
public:
    // The communicator must outlive the channel.
    explicit CommunicatorChannel(Communicator& communicator) : communicator_(communicator) {}

    pplx::task<web::json::value> sendNotification(const std::wstring& path, const web::json::value& body,
                                                  NotificationKind kind = NotificationKind::Kept) override;
    void queueOsEvents(std::vector<web::json::value> items) override;
    bool isImageReported(const Sha1Digest& digest) const override;
    void addReportedImageHash(const Sha1Digest& digest) override;

private:
    Communicator& communicator_;
};

} // namespace tavrin
