"""A stand-in model hub on loopback, for tests of the model download.

It answers what huggingface_hub asks to download files of a model
repository, as the hub does:
- GET /api/models/{repo}[/revision/{rev}][?blobs=true]: the repository's
  commit and files, with sizes, git blob ids and LFS hashes when blobs are
  asked for;
- HEAD and GET /{repo}/resolve/{rev}/{file}: a small file answers itself
  (ETag = git blob id, X-Repo-Commit); a large (LFS) file answers with a
  redirect to its blob carrying X-Linked-Etag = its sha256 and X-Linked-Size;
- GET /lfs/{sha256}: the blob, whole or from a byte range.
Anything else is refused: an unknown repository, revision or file with the
hub's 404 and error code, another method with 405, a range it cannot serve
with 416.

Faults a test can set per file, each for the next download of that file:
`cut` closes the connection after that many bytes of the body; `stall`
sends that many bytes and then holds the connection until `release()`.
`serve` replaces what a file's downloads deliver (HEAD and GET agree with
it) while the listing keeps the original.
"""
import hashlib
import http.server
import json
import re
import socket
import threading
import urllib.parse


def git_blob_id(data: bytes) -> str:
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


class Repo:
    def __init__(self, repo_id, files, lfs=("model.safetensors",)):
        self.repo_id = repo_id
        self.files = dict(files)
        self.lfs = set(lfs)
        self.sha = hashlib.sha1(repo_id.encode() + b"".join(sorted(self.files.values()))).hexdigest()

    def sibling(self, name):
        data = self.files[name]
        entry = {"rfilename": name, "size": len(data)}
        if name in self.lfs:
            sha = hashlib.sha256(data).hexdigest()
            pointer = f"version https://git-lfs.github.com/spec/v1\noid sha256:{sha}\nsize {len(data)}\n".encode()
            entry.update(blobId=git_blob_id(pointer),
                         lfs={"size": len(data), "sha256": sha, "pointerSize": len(pointer)})
        else:
            entry["blobId"] = git_blob_id(data)
        return entry


class HubStandIn:
    def __init__(self, *repos):
        self.repos = {r.repo_id: r for r in repos}
        self.requests = []  # (method, path, Range header or None)
        self.cut = {}
        self.stall = {}
        self.serve = {}
        self.sent = {}  # file name -> body bytes sent by its last download
        self._released = threading.Event()
        handler = type("Handler", (_Handler,), {"hub": self})
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    @property
    def endpoint(self):
        return "http://127.0.0.1:%d" % self._server.server_address[1]

    def release(self):
        self._released.set()

    def close(self):
        self.release()
        self._server.shutdown()
        self._server.server_close()

    def served(self, repo, name):
        return self.serve.get(name, repo.files[name])


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    hub = None

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self._route(head=True)

    def do_GET(self):
        self._route(head=False)

    def _refuse_method(self):
        self.hub.requests.append((self.command, self.path, self.headers.get("Range")))
        self._reply(405, b"method not allowed", {})

    do_POST = do_PUT = do_DELETE = do_PATCH = _refuse_method

    def _route(self, head):
        hub = self.hub
        hub.requests.append((self.command, self.path, self.headers.get("Range")))
        url = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(url.path)
        query = urllib.parse.parse_qs(url.query)
        if m := re.fullmatch(r"/api/models/([^/]+/[^/]+)(?:/revision/([^/]+))?", path):
            if head:
                return self._reply(405, b"method not allowed", {})
            return self._info(m[1], m[2], query.get("blobs", ["false"])[0].lower() == "true")
        if m := re.fullmatch(r"/([^/]+/[^/]+)/resolve/([^/]+)/(.+)", path):
            return self._resolve(m[1], m[2], m[3], head)
        if (m := re.fullmatch(r"/lfs/([0-9a-f]{64})", path)) and not head:
            return self._blob(m[1])
        self._error(404, "EntryNotFound", "not found")

    def _repo(self, repo_id, revision):
        repo = self.hub.repos.get(repo_id)
        if repo is None:
            self._error(404, "RepoNotFound", "Repository not found")
            return None
        if revision is not None and revision not in ("main", repo.sha):
            self._error(404, "RevisionNotFound", "Invalid rev id: " + revision)
            return None
        return repo

    def _info(self, repo_id, revision, blobs):
        repo = self._repo(repo_id, revision)
        if repo is None:
            return
        siblings = [repo.sibling(n) if blobs else {"rfilename": n} for n in repo.files]
        body = json.dumps({"id": repo.repo_id, "modelId": repo.repo_id, "sha": repo.sha, "private": False,
                           "siblings": siblings}).encode()
        self._reply(200, body, {"Content-Type": "application/json"})

    def _resolve(self, repo_id, revision, name, head):
        repo = self._repo(repo_id, revision)
        if repo is None:
            return
        if name not in repo.files:
            return self._error(404, "EntryNotFound", "Entry not found", {"X-Repo-Commit": repo.sha})
        data = self.hub.served(repo, name)
        if name in repo.lfs:
            sha = hashlib.sha256(data).hexdigest()
            return self._reply(302, b"", {
                "Location": f"{self.hub.endpoint}/lfs/{sha}", "X-Repo-Commit": repo.sha,
                "X-Linked-Etag": f'"{sha}"', "X-Linked-Size": str(len(data)),
                "ETag": f'"{repo.sibling(name)["blobId"]}"'})
        headers = {"X-Repo-Commit": repo.sha, "ETag": f'"{git_blob_id(data)}"'}
        self._content(name, data, head, headers)

    def _blob(self, sha):
        for repo in self.hub.repos.values():
            for name in repo.lfs & set(repo.files):
                data = self.hub.served(repo, name)
                if hashlib.sha256(data).hexdigest() == sha:
                    return self._content(name, data, False, {"ETag": f'"{sha}"'})
        self._error(404, "EntryNotFound", "blob not found")

    def _content(self, name, data, head, headers):
        status, total = 200, len(data)
        asked = self.headers.get("Range")
        if asked is not None:
            m = re.fullmatch(r"bytes=(\d+)-(\d*)", asked.strip())
            if not m or int(m[1]) >= total or (m[2] and int(m[2]) < int(m[1])):
                return self._reply(416, b"", {"Content-Range": f"bytes */{total}"})
            start = int(m[1])
            end = min(int(m[2]) + 1, total) if m[2] else total
            data, status = data[start:end], 206
            headers = dict(headers, **{"Content-Range": f"bytes {start}-{end - 1}/{total}"})
        self._reply(status, data, dict(headers, **{"Accept-Ranges": "bytes", "Content-Type": "application/octet-stream"}),
                    head=head, name=name)

    def _error(self, status, code, message, extra=None):
        self._reply(status, json.dumps({"error": message}).encode(),
                    dict(extra or {}, **{"X-Error-Code": code, "X-Error-Message": message,
                                          "Content-Type": "application/json"}))

    def _reply(self, status, body, headers, head=False, name=None):
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if head or not body:
            return
        if name is None:
            self.wfile.write(body)
            return
        hub = self.hub
        limit, hold = hub.cut.pop(name, None), hub.stall.pop(name, None)
        upto = limit if limit is not None else hold
        if upto is None:
            self.wfile.write(body)
            hub.sent[name] = len(body)
            return
        self.wfile.write(body[:upto])
        self.wfile.flush()
        hub.sent[name] = upto
        if hold is not None:
            hub._released.wait(120)
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:  # the client is gone already
            pass
