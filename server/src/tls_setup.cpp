/*
 * Creates a private CA and a server certificate signed by it, by running the openssl program as
 * child processes, and returns at once when a finished set is already on disk. The steps depend on
 * each other through files: CA, then server key and request, then signing, then removal of the CA
 * key and leftovers. The CA certificate takes its final name last, which marks the set as
 * complete. A failed step throws and ends the sequence.
 */
#include "tls_setup.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace hsrv {
namespace fs = std::filesystem;

namespace {

// No shell is involved: each element reaches the program as one argument, so a data directory with
// spaces needs no quoting.
void run(const std::vector<std::string>& argv)
{
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        std::vector<char*> a;
        for (const auto& s : argv)
            a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        // openssl's chatter is not ours to show; a failure surfaces as the exit status.
        if (FILE* f = std::freopen("/dev/null", "w", stdout))
            (void)f;
        if (FILE* f = std::freopen("/dev/null", "w", stderr))
            (void)f;
        execvp(a[0], a.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers
        // inherited from the parent; the parent sees 127 and throws.
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("openssl failed while creating the development certificate");
}

}  // namespace

TlsFiles ensureDevCertificate(const std::string& dataDir)
{
    const std::string dir = dataDir + "/tls";
    TlsFiles files{dir + "/server.crt", dir + "/server.key"};
    if (fs::exists(files.cert) && fs::exists(files.key) && fs::exists(dir + "/ca.crt"))
        return files;

    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    // The mask is process-wide and inherited by the openssl children, so both the normal and the
    // throwing path must restore it.
    const mode_t old = ::umask(077);  // keys are born 0600
    try {
        const std::string caKey = dir + "/ca.key", csr = dir + "/server.csr", ext = dir + "/server.ext";
        run({"openssl",
             "req",
             "-x509",
             "-newkey",
             "ec",
             "-pkeyopt",
             "ec_paramgen_curve:prime256v1",
             "-nodes",
             "-keyout",
             caKey,
             "-out",
             dir + "/ca.crt.new",
             "-days",
             "3650",
             "-subj",
             "/O=Halcyra/CN=Halcyra Development CA",
             "-addext",
             "basicConstraints=critical,CA:TRUE,pathlen:0",
             "-addext",
             "keyUsage=critical,keyCertSign,cRLSign",
             "-addext",
             "nameConstraints=critical,permitted;DNS:localhost,permitted;IP:127.0.0.1/255.255.255.255"});
        run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             files.key, "-out", csr, "-subj", "/O=Halcyra/CN=localhost"});
        {
            // The inner scope closes the stream, so the file is fully written before openssl reads
            // it.
            std::ofstream e(ext);
            e << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                 "basicConstraints=critical,CA:FALSE\n"
                 "keyUsage=critical,digitalSignature,keyEncipherment\n"
                 "extendedKeyUsage=serverAuth\n";
        }
        run({"openssl", "x509", "-req", "-in", csr, "-CA", dir + "/ca.crt.new", "-CAkey", caKey, "-CAcreateserial",
             "-out", files.cert, "-days", "825", "-sha256", "-extfile", ext});
        fs::remove(caKey);
        fs::remove(csr);
        fs::remove(ext);
        // The serial file's name depends on how openssl derives it from the CA file's; removing a
        // missing file is no error.
        fs::remove(dir + "/ca.crt.srl");
        fs::remove(dir + "/ca.srl");
        fs::rename(dir + "/ca.crt.new", dir + "/ca.crt");
        ::chmod((dir + "/ca.crt").c_str(), 0644);
        ::chmod(files.cert.c_str(), 0644);
        ::chmod(files.key.c_str(), 0600);
    } catch (...) {
        ::umask(old);
        throw;
    }
    ::umask(old);
    return files;
}

}  // namespace hsrv
