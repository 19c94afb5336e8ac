// main.cpp - fvscriptserver: the scripted SMTP test server as a program. It
// plays a script file (or a built-in submission conversation) on 127.0.0.1,
// prints its port as the first line, and can keep or print what it received.
// With a certificate it speaks TLS: implicit from the accept, or after
// STARTTLS (a starttls step; the built-in conversation then offers it).
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "control.h"
#include "script_server.h"
#include "test_certs.h"

namespace {

using namespace std::chrono_literals;

const char kUsage[] = "usage: fvscriptserver [options] [SCRIPT]\n"
                      "Plays SCRIPT (one step per line) on every connection to 127.0.0.1, or a\n"
                      "built-in submission conversation without one. The first line on standard\n"
                      "output is the port.\n"
                      "  --port N            listen on port N (default: one the kernel chooses)\n"
                      "  --ipv6              listen on ::1 instead of 127.0.0.1\n"
                      "  --once              serve one connection, then exit\n"
                      "  --save DIR          write what each connection received and each message\n"
                      "                      (un-stuffed) to files in DIR\n"
                      "  --print             write the same to standard output\n"
                      "  --idle-timeout S    exit after S seconds without a connection (default 60)\n"
                      "  --read-timeout MS   limit of each wait for the client (default 5000)\n"
                      "  --control           control mode: make a server for each request of a\n"
                      "                      control line (see control.cpp); the port printed\n"
                      "                      is the control port\n"
                      "  --show-default      print the built-in script and exit (with --tls-cert\n"
                      "                      and without --implicit-tls: the one offering STARTTLS)\n"
                      "TLS (a script's starttls step, or every connection with --implicit-tls):\n"
                      "  --tls-cert FILE     server certificate (PEM); --tls-chain FILE instead for\n"
                      "                      the leaf followed by intermediates\n"
                      "  --tls-key FILE      its private key (PEM)\n"
                      "  --test-certs        make test certificates (CA \"fvtest CA\", server\n"
                      "                      certificate for 127.0.0.1) and use them; the CA file's\n"
                      "                      path goes to standard error; removed at exit\n"
                      "  --implicit-tls      TLS from the accept, before the greeting\n"
                      "  --tls-min V, --tls-max V  protocol versions 1.2 or 1.3 (default 1.2 to 1.3)\n"
                      "  --request-client-cert     ask for a client certificate (its subject is\n"
                      "                      reported with --print); --client-ca FILE names the\n"
                      "                      CAs in the request and checks against them\n"
                      "  --no-close-notify   close with the TCP FIN alone\n"
                      "  --tls-segment N     send TLS output in TCP segments of N bytes or fewer\n"
                      "  --tls-segment-delay MS    pause between those segments\n"
                      "  --tls-coalesce      hold the handshake's last flight for the first record\n"
                      "  --tls-cut-handshake N     send N bytes of the handshake, then close\n"
                      "Script steps for TLS: starttls, renegotiate [N], key-update, send-raw BYTES,\n"
                      "hold (see the README).\n"
                      "Exit status: 0 when every connection followed the script, 1 when one did\n"
                      "not (the mismatches go to standard error), 2 for a usage error.\n";

std::atomic<bool> g_interrupted{false};

void onSignal(int)
{
    g_interrupted = true;
}

bool number(const char *text, unsigned long max, unsigned long *value)
{
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v > max)
        return false;
    *value = v;
    return true;
}

int usage(const std::string &problem)
{
    std::fprintf(stderr, "fvscriptserver: %s\n%s", problem.c_str(), kUsage);
    return 2;
}

bool version(const char *text, int *value)
{
    std::string v = text ? text : "";
    if (v == "1.2")
        *value = TLS1_2_VERSION;
    else if (v == "1.3")
        *value = TLS1_3_VERSION;
    else
        return false;
    return true;
}

bool writeFile(const std::filesystem::path &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char **argv)
{
    fvtest::ServerOptions options;
    options.unlimited = true;
    options.accept_timeout = 60s;
    std::string script_path, save_dir;
    bool print = false;
    fvtest::TlsOptions tls;
    bool tls_wanted = false, test_certs = false, show_default = false, control = false;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        unsigned long n = 0;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--control") {
            control = true;
        } else if (arg == "--show-default") {
            show_default = true;
        } else if (arg == "--ipv6") {
            options.ipv6 = true;
        } else if (arg == "--once") {
            options.unlimited = false;
            options.connections = 1;
        } else if (arg == "--print") {
            print = true;
        } else if (arg == "--port") {
            const char *v = value();
            if (!v || !number(v, 65535, &n))
                return usage("--port needs a port number");
            options.port = static_cast<std::uint16_t>(n);
        } else if (arg == "--idle-timeout") {
            const char *v = value();
            if (!v || !number(v, 86400, &n) || n == 0)
                return usage("--idle-timeout needs seconds above 0");
            options.accept_timeout = std::chrono::seconds(n);
        } else if (arg == "--read-timeout") {
            const char *v = value();
            if (!v || !number(v, 3600000, &n) || n == 0)
                return usage("--read-timeout needs milliseconds above 0");
            options.read_timeout = fvtest::Millis(n);
        } else if (arg == "--tls-cert" || arg == "--tls-chain" || arg == "--tls-key" || arg == "--client-ca") {
            const char *v = value();
            if (!v || !*v)
                return usage(arg + " needs a file");
            (arg == "--tls-cert"    ? tls.cert_file
             : arg == "--tls-chain" ? tls.chain_file
             : arg == "--tls-key"   ? tls.key_file
                                    : tls.client_ca_file) = v;
            tls_wanted = tls_wanted || arg != "--client-ca";
        } else if (arg == "--test-certs") {
            test_certs = tls_wanted = true;
        } else if (arg == "--implicit-tls") {
            options.implicit_tls = true;
        } else if (arg == "--tls-min" || arg == "--tls-max") {
            if (!version(value(), arg == "--tls-min" ? &tls.min_version : &tls.max_version))
                return usage(arg + " needs 1.2 or 1.3");
        } else if (arg == "--request-client-cert") {
            tls.request_client_cert = true;
        } else if (arg == "--no-close-notify") {
            tls.send_close_notify = false;
        } else if (arg == "--tls-coalesce") {
            tls.coalesce_handshake = true;
        } else if (arg == "--tls-segment" || arg == "--tls-segment-delay" || arg == "--tls-cut-handshake") {
            const char *v = value();
            if (!v || !number(v, arg == "--tls-segment-delay" ? 10000 : 1u << 20, &n) || n == 0)
                return usage(arg + " needs a number above 0");
            if (arg == "--tls-segment")
                tls.segment_size = n;
            else if (arg == "--tls-segment-delay")
                tls.segment_delay = fvtest::Millis(n);
            else
                tls.cut_handshake_after = n;
        } else if (arg == "--save") {
            const char *v = value();
            if (!v || !*v)
                return usage("--save needs a folder");
            save_dir = v;
        } else if (!arg.empty() && arg[0] == '-') {
            return usage("unknown option " + arg);
        } else if (script_path.empty()) {
            script_path = arg;
        } else {
            return usage("only one script file");
        }
    }

    if (control) {
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        return RunControlServer(std::chrono::duration_cast<std::chrono::seconds>(options.accept_timeout),
                                g_interrupted);
    }
    bool starttls = tls_wanted && !options.implicit_tls;
    if (show_default) {
        std::fputs(starttls ? fvtest::submissionStartTlsScriptText() : fvtest::submissionScriptText(), stdout);
        return 0;
    }
    if (options.implicit_tls && !tls_wanted)
        return usage("--implicit-tls needs --tls-cert and --tls-key, or --test-certs");
    if (tls_wanted) {
        if (test_certs) {
            try {
                const fvtest::TestCertificates &t = fvtest::GetTestCertificates();
                tls.cert_file = t.server127.cert;
                tls.chain_file.clear();
                tls.key_file = t.server127.key;
                std::fprintf(stderr, "fvscriptserver: CA certificate %s\n", t.caCert.c_str());
            } catch (const std::exception &e) {
                std::fprintf(stderr, "fvscriptserver: %s\n", e.what());
                return 1;
            }
        }
        if ((tls.cert_file.empty() && tls.chain_file.empty()) || tls.key_file.empty())
            return usage("TLS needs a certificate (--tls-cert or --tls-chain) and --tls-key");
        options.tls = tls;
    }

    fvtest::Script script;
    if (script_path.empty()) {
        script = starttls ? fvtest::submissionStartTlsScript() : fvtest::submissionScript();
    } else {
        std::ifstream in(script_path, std::ios::binary);
        if (!in)
            return usage("cannot read " + script_path);
        std::stringstream text;
        text << in.rdbuf();
        std::string error;
        auto parsed = fvtest::Script::parse(text.str(), &error);
        if (!parsed) {
            std::fprintf(stderr, "fvscriptserver: %s: %s\n", script_path.c_str(), error.c_str());
            return 2;
        }
        script = std::move(*parsed);
    }
    if (!save_dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(save_dir, ec);
        if (ec)
            return usage("cannot make " + save_dir + ": " + ec.message());
    }

    // Connections end on the server thread; the output is written there.
    std::mutex out_mutex;
    bool save_failed = false;
    options.on_connection_end = [&](const fvtest::ConnectionRecord &c) {
        std::lock_guard lock(out_mutex);
        std::string id = std::to_string(c.index);
        if (print) {
            if (c.tls.handshake_done)
                std::printf("--- connection %s TLS %s %s%s%s ---\n", id.c_str(), c.tls.version.c_str(),
                            c.tls.cipher.c_str(), c.tls.client_cert ? ", client certificate " : "",
                            c.tls.client_subject.c_str());
            std::printf("--- connection %s received %zu bytes ---\n", id.c_str(), c.received.size());
            std::fwrite(c.received.data(), 1, c.received.size(), stdout);
            for (std::size_t m = 0; m < c.messages.size(); ++m) {
                std::printf("\n--- connection %s message %zu: %zu bytes ---\n", id.c_str(), m, c.messages[m].size());
                std::fwrite(c.messages[m].data(), 1, c.messages[m].size(), stdout);
            }
            std::printf("\n--- connection %s end ---\n", id.c_str());
            std::fflush(stdout);
        }
        if (!save_dir.empty()) {
            std::filesystem::path dir(save_dir);
            bool ok = writeFile(dir / ("connection-" + id + ".received"), c.received);
            for (std::size_t m = 0; m < c.messages.size(); ++m)
                ok = writeFile(dir / ("connection-" + id + "-message-" + std::to_string(m) + ".eml"), c.messages[m]) &&
                     ok;
            if (!ok)
                save_failed = true;
        }
    };

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    fvtest::ScriptServer server(std::move(script), options);
    if (server.port() == 0) {
        for (const std::string &e : server.errors())
            std::fprintf(stderr, "fvscriptserver: %s\n", e.c_str());
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);

    // The server ends by itself (idle time-out, or --once); a signal stops it.
    while (!server.waitDone(200ms)) {
        if (g_interrupted)
            server.stop();
    }
    server.stop();

    auto errors = server.errors();
    for (const std::string &e : errors)
        std::fprintf(stderr, "fvscriptserver: %s\n", e.c_str());
    if (save_failed)
        std::fprintf(stderr, "fvscriptserver: could not write every file in %s\n", save_dir.c_str());
    return errors.empty() && !save_failed ? 0 : 1;
}
