// Test helper: one GET with a plain cpprestsdk client and certificate validation on, trusting only
// what OpenSSL's default paths give (so SSL_CERT_FILE decides), as the agent does.
//   mgmt_https_probe <url>   prints "status <code>" and exits 0, or "error <text>" and exits 1.
#include <iostream>

#include <cpprest/http_client.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: mgmt_https_probe <url>" << std::endl;
        return 2;
    }
    try {
        web::http::client::http_client_config config;
        config.set_validate_certificates(true);
        web::http::client::http_client client(argv[1], config);
        web::http::http_response response = client.request("GET").get();
        std::cout << "status " << response.status_code() << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cout << "error " << e.what() << std::endl;
        return 1;
    }
}
