#include "phrases/lexicon_writer.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "phrases/phrase_lexicon.h"

namespace calvadi::phrases {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void write_synced(const fs::path& file, std::string_view contents) {
    const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) fail("cannot create " + file.string());
    std::size_t written = 0;
    while (written < contents.size()) {
        const ssize_t n = ::write(fd.get(), contents.data() + written, contents.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write " + file.string());
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) fail("cannot sync " + file.string());
}

void sync_folder(const fs::path& folder) {
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || ::fsync(fd.get()) != 0) fail("cannot sync " + folder.string());
}

std::string table_bytes(const pellix::SignatureTable& table) {
    return std::string(reinterpret_cast<const char*>(table.data()), table.bytes().size());
}

std::string manifest_text(const std::vector<PhrasePair>& pairs, const std::string& encoder) {
    std::size_t reviewed = 0;
    std::size_t with_target = 0;
    for (const PhrasePair& pair : pairs) {
        if (pair.reviewed()) ++reviewed;
        if (!pair.target_text.empty()) ++with_target;
    }
    const json::Json manifest{{"schema", PAIR_SCHEMA},
                              {"pairs", pairs.size()},
                              {"reviewed", reviewed},
                              {"with_target", with_target},
                              {"encoder", encoder}};
    return json::write_indented(manifest, 2) + "\n";
}

// Sibling folders left by a writer that died before its swap.
void remove_leftovers(const fs::path& parent, const std::string& prefix) {
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(parent, error)) {
        if (entry.path().filename().string().starts_with(prefix))
            fs::remove_all(entry.path(), error);
    }
}

}  // namespace

void write_lexicon(const fs::path& folder, const std::vector<PhrasePair>& pairs,
                   const pellix::SignatureTable& source_signatures,
                   const std::optional<pellix::SignatureTable>& target_signatures,
                   const std::string& encoder) {
    if (source_signatures.rows() != pairs.size()) {
        throw std::invalid_argument("pairs (" + std::to_string(pairs.size()) + ") != src sigs (" +
                                    std::to_string(source_signatures.rows()) + ")");
    }
    if (target_signatures && target_signatures->rows() != pairs.size()) {
        throw std::invalid_argument("pairs (" + std::to_string(pairs.size()) + ") != tgt sigs (" +
                                    std::to_string(target_signatures->rows()) + ")");
    }
    std::string lines;
    for (const PhrasePair& pair : pairs) lines += json::write_utf8(to_json(pair)) + "\n";
    const std::string target = target_signatures
                                   ? table_bytes(*target_signatures)
                                   : std::string(pairs.size() * pellix::SIG_BYTES, '\0');

    const fs::path target_folder = fs::absolute(folder).lexically_normal();
    const fs::path parent = target_folder.parent_path();
    fs::create_directories(parent);
    const std::string prefix = "." + target_folder.filename().string() + ".new-";
    remove_leftovers(parent, prefix);

    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        fail("cannot create a folder beside " + folder.string());
    const fs::path fresh(pattern);
    try {
        // mkdtemp makes the folder private; a lexicon is read by whoever runs the program.
        fs::permissions(fresh, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
        write_synced(fresh / PAIRS_FILE, lines);
        write_synced(fresh / SRC_INDEX_FILE, table_bytes(source_signatures));
        write_synced(fresh / TGT_INDEX_FILE, target);
        write_synced(fresh / MANIFEST_FILE, manifest_text(pairs, encoder));
        sync_folder(fresh);
        // The new folder takes the old one's name in one step; the old set ends up under the
        // fresh name and is removed once the swap is on disk.
        const bool exists = fs::exists(target_folder);
        const unsigned flags = exists ? RENAME_EXCHANGE : RENAME_NOREPLACE;
        if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target_folder.c_str(), flags) != 0) {
            fail("cannot put the new lexicon in place at " + folder.string());
        }
        sync_folder(parent);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(fresh, ignored);
        throw;
    }
    std::error_code ignored;
    fs::remove_all(fresh, ignored);
    log_info("wrote phrase lexicon " + folder.string() + " (" + std::to_string(pairs.size()) +
             " pairs)");
}

}  // namespace calvadi::phrases
