#include "support/checkpoint_fixture.hpp"

#include <stdexcept>

#include "support/test_support.hpp"

namespace testing_support {

namespace {

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

std::string run(const std::string& line) {
  auto r = sh(line + " 2>&1");
  if (r.code != 0) throw std::runtime_error("command failed: " + line + "\n" + r.out);
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == ' ')) r.out.pop_back();
  return r.out;
}

}  // namespace

CheckpointSnapshot make_checkpoint_snapshot(const fs::path& checkout, const std::vector<std::string>& refs) {
  const fs::path scratch = make_temp_dir("snapshot");
  const fs::path clone = scratch / "clone";
  run("git clone -q " + q(checkout) + " " + q(clone));
  const std::string in = "cd " + q(clone) + " && ";
  const std::string head = run(in + "git rev-parse HEAD");
  write_text(clone / "file.txt", "changed by the checkpoint\n");
  write_text(clone / "restored.txt", "new in the checkpoint\n");
  run(in + "git add -A && git -c user.email=s@example.invalid -c user.name=S commit -q -m snapshot");
  CheckpointSnapshot out;
  out.commit = run(in + "git rev-parse HEAD");
  std::vector<std::string> named = refs.empty() ? std::vector<std::string>{"refs/tessivar/checkpoints/dropped"} : refs;
  std::string list;
  for (const std::string& ref : named) {
    run(in + "git update-ref " + ref + " HEAD");
    list += " " + ref;
  }
  run(in + "git bundle create -q ../out.bundle" + list + " ^" + head);
  out.bundle = read_text(scratch / "out.bundle");
  if (refs.empty()) {
    const size_t line = out.bundle.find(" refs/tessivar/checkpoints/dropped\n");
    const size_t start = out.bundle.rfind('\n', line) + 1;
    out.bundle.erase(start, line + std::string_view(" refs/tessivar/checkpoints/dropped\n").size() - start);
  }
  return out;
}

std::optional<std::string> node_seal_checkpoint(std::string_view key, std::string_view bundle) {
  if (sh("command -v node >/dev/null 2>&1").code != 0) return std::nullopt;
  const fs::path dir = make_temp_dir("node-seal");
  write_text(dir / "key", key);
  write_text(dir / "bundle", bundle);
  write_text(dir / "seal.js", R"(
const crypto = require('crypto'); const fs = require('fs');
const dir = process.argv[2];
const nonce = crypto.randomBytes(12);
const c = crypto.createCipheriv('aes-256-gcm', fs.readFileSync(dir + '/key'), nonce);
const body = Buffer.concat([c.update(fs.readFileSync(dir + '/bundle')), c.final()]);
fs.writeFileSync(dir + '/artifact', Buffer.concat([Buffer.from('TVCP1'), nonce, body, c.getAuthTag()]));
)");
  run("node " + q(dir / "seal.js") + " " + q(dir));
  return read_text(dir / "artifact");
}

std::optional<std::string> node_open_checkpoint(std::string_view key, std::string_view artifact) {
  if (sh("command -v node >/dev/null 2>&1").code != 0) return std::nullopt;
  const fs::path dir = make_temp_dir("node-open");
  write_text(dir / "key", key);
  write_text(dir / "artifact", artifact);
  write_text(dir / "open.js", R"(
const crypto = require('crypto'); const fs = require('fs');
const dir = process.argv[2];
const a = fs.readFileSync(dir + '/artifact');
if (a.subarray(0, 5).toString() !== 'TVCP1') process.exit(3);
const d = crypto.createDecipheriv('aes-256-gcm', fs.readFileSync(dir + '/key'), a.subarray(5, 17));
d.setAuthTag(a.subarray(a.length - 16));
fs.writeFileSync(dir + '/bundle', Buffer.concat([d.update(a.subarray(17, a.length - 16)), d.final()]));
)");
  run("node " + q(dir / "open.js") + " " + q(dir));
  return read_text(dir / "bundle");
}

}  // namespace testing_support
