// remote_server.cpp - the Windows side of a scripted server made by
// fvscriptserver --control (see remote_server.h): one control line per
// server, one request and one answer at a time.
#include "remote_server.h"

#include <cstdlib>

namespace fvtest {

ScriptServer::ScriptServer(Script script, ServerOptions options)
    : ScriptServer(std::vector<Script>{std::move(script)}, std::move(options))
{
}

ScriptServer::ScriptServer(std::vector<Script> scripts, ServerOptions options)
{
    if (!control_.open())
        return;
    std::string request;
    auto option = [&](const std::string &line) { request += line + "\n"; };
    if (options.port != 0)
        option("port " + std::to_string(options.port));
    if (options.connections != 0)
        option("connections " + std::to_string(options.connections));
    if (options.unlimited)
        option("unlimited");
    option("read-timeout " + std::to_string(options.read_timeout.count()));
    option("accept-timeout " + std::to_string(options.accept_timeout.count()));
    if (options.receive_buffer)
        option("receive-buffer " + std::to_string(*options.receive_buffer));
    if (options.tls) {
        if (!options.tls->cert_file.empty())
            option("tls-cert " + escape(options.tls->cert_file));
        if (!options.tls->chain_file.empty())
            option("tls-chain " + escape(options.tls->chain_file));
        const TlsOptions &t = *options.tls;
        option("tls-key " + escape(t.key_file));
        option("tls-min " + std::to_string(t.min_version));
        option("tls-max " + std::to_string(t.max_version));
        if (!t.cipher_list.empty())
            option("tls-cipher-list " + escape(t.cipher_list));
        if (!t.ciphersuites.empty())
            option("tls-ciphersuites " + escape(t.ciphersuites));
        if (t.security_level != -1)
            option("tls-security-level " + std::to_string(t.security_level));
        if (t.request_client_cert)
            option("tls-request-client-cert");
        if (t.require_client_cert)
            option("tls-require-client-cert");
        if (!t.client_ca_file.empty())
            option("tls-client-ca " + escape(t.client_ca_file));
        if (!t.send_close_notify)
            option("tls-no-close-notify");
        if (t.segment_size != 0)
            option("tls-segment " + std::to_string(t.segment_size));
        if (t.segment_delay.count() != 0)
            option("tls-segment-delay " + std::to_string(t.segment_delay.count()));
        if (t.coalesce_handshake)
            option("tls-coalesce");
        if (t.cut_handshake_after != 0)
            option("tls-cut-handshake " + std::to_string(t.cut_handshake_after));
    }
    if (options.implicit_tls)
        option("implicit-tls");
    for (const Script &script : scripts)
        request += "script\n" + script.text() + "end-script\n";
    request += "serve";
    std::string answer = control_.ask(request);
    if (answer.rfind("port ", 0) == 0)
        port_ = static_cast<std::uint16_t>(std::atoi(answer.c_str() + 5));
    else
        control_.fail("the control server refused the request: " + Unescaped(answer));
}

ScriptServer::~ScriptServer()
{
    control_.ask("stop");
}

bool ScriptServer::waitDone(Millis limit) const
{
    return askYes("wait-done " + std::to_string(limit.count()));
}

bool ScriptServer::done() const
{
    return askYes("done");
}

void ScriptServer::stop()
{
    control_.ask("stop");
}

std::size_t ScriptServer::connectionCount() const
{
    return static_cast<std::size_t>(std::atol(control_.ask("connection-count").c_str()));
}

std::string ScriptServer::received(std::size_t index) const
{
    return Unescaped(control_.ask("received " + std::to_string(index)));
}

std::vector<std::string> ScriptServer::messages(std::size_t index) const
{
    return control_.askList("messages " + std::to_string(index));
}

TlsInfo ScriptServer::tls(std::size_t index) const
{
    std::vector<std::string> f = control_.askList("tls " + std::to_string(index));
    TlsInfo info;
    if (f.size() == 12) {
        info.handshake_done = f[0] == "1";
        info.version = f[1];
        info.version_number = std::atoi(f[2].c_str());
        info.cipher = f[3];
        info.server_name = f[4];
        info.error = f[5];
        info.close_notify_received = f[6] == "1";
        info.client_cert = f[7] == "1";
        info.client_subject = f[8];
        info.client_verify = std::atol(f[9].c_str());
        info.renegotiations = static_cast<std::size_t>(std::atol(f[10].c_str()));
        info.close_notify_sent = f[11] == "1";
    }
    return info;
}

bool ScriptServer::waitReceived(std::size_t index, std::size_t count, Millis limit) const
{
    return askYes("wait-received " + std::to_string(index) + " " + std::to_string(count) + " " +
                  std::to_string(limit.count()));
}

bool ScriptServer::waitClosed(std::size_t index, Millis limit) const
{
    return askYes("wait-closed " + std::to_string(index) + " " + std::to_string(limit.count()));
}

std::vector<std::string> ScriptServer::errors() const
{
    std::vector<std::string> out = control_.askList("errors");
    if (!control_.failure().empty())
        out.insert(out.begin(), control_.failure());
    return out;
}

std::string ScriptServer::report() const
{
    std::string text = Unescaped(control_.ask("report"));
    return control_.failure().empty() ? text : control_.failure() + "\n" + text;
}

} // namespace fvtest
