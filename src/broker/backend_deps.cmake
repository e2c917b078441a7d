# Link dependencies of the routing backend (korvo_backend, jwt): include()d by
# src/broker/CMakeLists.txt, which adds ${BRONTEL_BACKEND_DEPS} to the DEPS of
# brontel_module(broker ...).
pkg_check_modules(JWT REQUIRED IMPORTED_TARGET libjwt)
find_package(nlohmann_json REQUIRED)
set(BRONTEL_BACKEND_DEPS PkgConfig::JWT nlohmann_json::nlohmann_json)
