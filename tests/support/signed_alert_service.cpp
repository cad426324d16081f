#include "support/signed_alert_service.h"

#include <stdexcept>

namespace calvadi::testing {

struct SignedAlertService::Impl {};

SignedAlertService::SignedAlertService(SignedAlertServiceOptions) {
    throw std::logic_error("signed alert service: not built yet");
}

SignedAlertService::~SignedAlertService() = default;

}  // namespace calvadi::testing
