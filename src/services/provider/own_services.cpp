#include "services/provider/own_services.hpp"

#include "services/app_context.hpp"
#include "services/provider/omp_service.hpp"
#include "services/provider/pi_service.hpp"
#include "services/provider/qoder_service.hpp"

namespace tallowby::services::provider {

void bind_own_services(AppContext& context) {
  auto& table = context.tool_writers;
  if (auto it = table.find(models::AppType::Pi); it != table.end()) {
    it->second.own_service = make_pi_service(context);
  }
  if (auto it = table.find(models::AppType::Omp); it != table.end()) {
    it->second.own_service = make_omp_service(context);
  }
  if (auto it = table.find(models::AppType::Qoder); it != table.end()) {
    it->second.own_service = make_qoder_service(context);
  }
}

}  // namespace tallowby::services::provider
