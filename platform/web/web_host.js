// The browser host's page side: what its C++ half (host.cpp and its
// neighbours) cannot do from inside WebAssembly. It delivers the module's
// messages to the page as values (in order, after the page's storage has
// caught up with the files the module wrote), schedules the host's work on
// the event loop, runs fetch() for URL loaders, prepares the page's storage
// and moves captured audio into the module's tracks.
//
// The page library (web/earshot.js) talks to it as `module.earshot`.

mergeInto(LibraryManager.library, {
  $EarshotHost__deps: ['$FS', '$IDBFS', 'malloc', 'free', 'earshot_web_post',
                       'earshot_web_drain', 'earshot_web_loader_opened',
                       'earshot_web_loader_data', 'earshot_web_loader_done',
                       'earshot_web_track_push', 'earshot_web_counts'],
  $EarshotHost__postset: 'Module["earshot"] = EarshotHost;',
  $EarshotHost: {
    // The largest model body taken: no model comes near it, and a body past
    // it would only fill the module's memory.
    maxBody: 64 * 1024 * 1024,
    // The largest message handed to the module at once. The host copies it
    // into a var of its own, so twice this must fit the module's heap
    // beside everything else.
    maxMessage: 4 * 1024 * 1024,
    // The page's receiver: { message(value), event(kind, detail) }.
    page: null,
    outbox: [],
    delivering: false,
    storage: null,           // the mounted storage's path, or null
    storageSignature: '',    // names, sizes and times of its files at the last sync
    fetches: {},
    channel: null,
    scratch: 0,
    countsBlock: 0,
    scratchBytes: 0,

    // --- messages ---
    decode: function(ptr, length) {
      var bytes = HEAPU8.slice(ptr, ptr + length);
      var view = new DataView(bytes.buffer);
      var i = 0;
      var text = new TextDecoder();
      function read() {
        var tag = String.fromCharCode(bytes[i++]);
        var n, v;
        switch (tag) {
          case 'N': return null;
          case 'B': return bytes[i++] !== 0;
          case 'I': v = view.getInt32(i, true); i += 4; return v;
          case 'D': v = view.getFloat64(i, true); i += 8; return v;
          case 'S': n = view.getUint32(i, true); i += 4; v = text.decode(bytes.subarray(i, i + n)); i += n; return v;
          case 'A': n = view.getUint32(i, true); i += 4; v = bytes.slice(i, i + n).buffer; i += n; return v;
          case 'M': {
            n = view.getUint32(i, true); i += 4;
            var o = {};
            for (var k = 0; k < n; ++k) { var key = read(); o[key] = read(); }
            return o;
          }
          case 'R': v = view.getInt32(i, true); i += 4; return { resource: v };
          default: return undefined;
        }
      }
      return read();
    },

    encode: function(value) {
      var parts = [];
      var text = new TextEncoder();
      function u32(n) { var b = new Uint8Array(4); new DataView(b.buffer).setUint32(0, n, true); parts.push(b); }
      function tag(c) { parts.push(new Uint8Array([c.charCodeAt(0)])); }
      function write(v, depth) {
        if (depth > 64) throw new Error('message nested too deeply');
        if (v === undefined) tag('U');
        else if (v === null) tag('N');
        else if (typeof v === 'boolean') { tag('B'); parts.push(new Uint8Array([v ? 1 : 0])); }
        else if (typeof v === 'number') {
          if (Number.isInteger(v) && v >= -2147483648 && v <= 2147483647) { tag('I'); u32(v >>> 0); }
          else { tag('D'); var d = new Uint8Array(8); new DataView(d.buffer).setFloat64(0, v, true); parts.push(d); }
        } else if (typeof v === 'string') { var s = text.encode(v); tag('S'); u32(s.length); parts.push(s); }
        else if (v instanceof ArrayBuffer || ArrayBuffer.isView(v)) {
          var b = v instanceof ArrayBuffer ? new Uint8Array(v) : new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
          tag('A'); u32(b.length); parts.push(b);
        } else if (typeof v === 'object' && typeof v.resource === 'number') { tag('R'); u32(v.resource >>> 0); }
        else if (typeof v === 'object') {
          var keys = Object.keys(v);
          tag('M'); u32(keys.length);
          keys.forEach(function(key) { write(String(key), depth + 1); write(v[key], depth + 1); });
        } else throw new TypeError('cannot send a ' + typeof v + ' to the module');
      }
      write(value, 0);
      var length = parts.reduce(function(sum, p) { return sum + p.length; }, 0);
      var out = new Uint8Array(length), at = 0;
      parts.forEach(function(p) { out.set(p, at); at += p.length; });
      return out;
    },

    // Sends a value to the module; false when the module refused its form,
    // or it is larger than the module takes at once, or there is no room.
    post: function(value) {
      var bytes = EarshotHost.encode(value);
      if (bytes.length > EarshotHost.maxMessage) return false;
      var p = _malloc(bytes.length || 1);
      if (!p) return false;
      HEAPU8.set(bytes, p);
      var ok = _earshot_web_post(p, bytes.length);
      _free(p);
      return ok === 1;
    },

    deliver: function(value) {
      EarshotHost.outbox.push(value);
      if (!EarshotHost.delivering) {
        EarshotHost.delivering = true;
        Promise.resolve().then(EarshotHost.deliverNext);
      }
    },

    // Hands messages to the page in order; whatever the module wrote to the
    // page's storage is saved first, so "sm_saved" means saved.
    deliverNext: function() {
      if (EarshotHost.outbox.length === 0) { EarshotHost.delivering = false; return; }
      var signature = EarshotHost.storage ? EarshotHost.signature(EarshotHost.storage) : '';
      if (signature !== EarshotHost.storageSignature) {
        FS.syncfs(false, function(error) {
          if (error) EarshotHost.event('storage-error', { error: String(error) });
          else EarshotHost.storageSignature = signature;
          EarshotHost.deliverNext();
        });
        return;
      }
      var value = EarshotHost.outbox.shift();
      try { if (EarshotHost.page) EarshotHost.page.message(value); } catch (e) { console.error(e); }
      EarshotHost.deliverNext();
    },

    event: function(kind, detail) {
      try { if (EarshotHost.page) EarshotHost.page.event(kind, detail); } catch (e) { console.error(e); }
    },

    // --- storage ---
    signature: function(dir) {
      var out = [];
      (function walk(path) {
        var names;
        try { names = FS.readdir(path); } catch (e) { return; }
        names.forEach(function(name) {
          if (name === '.' || name === '..') return;
          var full = path + '/' + name;
          var st = FS.stat(full);
          if (FS.isDir(st.mode)) walk(full);
          else out.push(full + ':' + st.size + ':' + st.mtime.getTime());
        });
      })(dir);
      return out.sort().join('|');
    },

    // Mounts the page's lasting storage at `path` and loads what an earlier
    // visit left there. Resolves true, or false when the browser keeps no
    // storage for the page (the path is then absent).
    prepareStorage: function(path) {
      return new Promise(function(resolve) {
        try {
          FS.mkdir(path);
          FS.mount(IDBFS, {}, path);
        } catch (e) {
          EarshotHost.event('storage-error', { error: String(e && e.message || e) });
          resolve(false);
          return;
        }
        FS.syncfs(true, function(error) {
          if (error) {
            try { FS.unmount(path); FS.rmdir(path); } catch (e) {}
            EarshotHost.event('storage-error', { error: String(error) });
            resolve(false);
            return;
          }
          EarshotHost.storage = path;
          EarshotHost.storageSignature = EarshotHost.signature(path);
          resolve(true);
        });
      });
    },

    // --- fetch ---
    startFetch: function(id, url) {
      var controller = new AbortController();
      EarshotHost.fetches[id] = controller;
      var where;
      try {
        where = new URL(url.trim(), typeof document !== 'undefined' ? document.baseURI : undefined).href;
      } catch (e) {
        EarshotHost.event('fetch-error', { url: url, error: 'not a URL' });
        _earshot_web_loader_done(id, -2);
        return;
      }
      // Ends the fetch with a failure the page is told about.
      function refuse(error) {
        controller.abort();
        EarshotHost.event('fetch-error', { url: where, error: error });
        _earshot_web_loader_done(id, -2);
      }
      fetch(where, { signal: controller.signal }).then(function(response) {
        // A compressed body is longer than the length the server announced.
        var length = response.headers.get('Content-Length');
        var total = length !== null && !response.headers.get('Content-Encoding') ? Number(length) : -1;
        EarshotHost.event('fetch', { url: where, status: response.status, total: total });
        if (total > EarshotHost.maxBody) {
          refuse('too large: ' + total + ' bytes announced, a model is at most ' + EarshotHost.maxBody);
          return;
        }
        _earshot_web_loader_opened(id, total);
        var reader = response.body.getReader();
        var received = 0;
        var told = false;
        // The page hears once that the whole body came. With a known length
        // that is when the last announced byte arrives: the module then has
        // what it asked for and closes the loader, which aborts the read
        // before the stream's end is ever seen here.
        function arrived() {
          if (told) return;
          told = true;
          EarshotHost.event('fetch-done', { url: where, status: response.status, bytes: received });
        }
        function pump() {
          return reader.read().then(function(piece) {
            if (piece.done) {
              arrived();
              _earshot_web_loader_done(id, 0);
              return;
            }
            var n = piece.value.length;
            received += n;
            if (received > EarshotHost.maxBody) {
              refuse('too large: more than ' + EarshotHost.maxBody + ' bytes, more than a model can be');
              return;
            }
            if (total >= 0 && received === total) arrived();
            var p = _malloc(n || 1);
            if (!p) {
              refuse('out of memory');
              return;
            }
            HEAPU8.set(piece.value, p);
            _earshot_web_loader_data(id, p, n);
            _free(p);
            return pump();
          });
        }
        return pump();
      }).catch(function(error) {
        if (controller.signal.aborted) return;
        EarshotHost.event('fetch-error', { url: where, error: String(error && error.message || error) });
        _earshot_web_loader_done(id, -2);
      }).finally(function() { delete EarshotHost.fetches[id]; });
    },

    // --- tracks ---
    // Planar float channels (one Float32Array each) into the track as
    // interleaved 16-bit frames.
    pushFrames: function(track, planes) {
      var channels = planes.length, frames = planes[0].length;
      var bytes = frames * channels * 2;
      if (bytes > EarshotHost.scratchBytes) {
        if (EarshotHost.scratch) _free(EarshotHost.scratch);
        EarshotHost.scratch = _malloc(bytes);
        EarshotHost.scratchBytes = EarshotHost.scratch ? bytes : 0;
        // No room: these frames are lost, as a live track loses what no
        // buffer can take.
        if (!EarshotHost.scratch) return false;
      }
      var at = EarshotHost.scratch >> 1;
      for (var f = 0; f < frames; ++f) {
        for (var c = 0; c < channels; ++c) {
          var v = planes[c][f];
          v = v !== v ? 0 : v;  // NaN is silence
          var s = Math.round(v * 32768);
          HEAP16[at++] = s > 32767 ? 32767 : (s < -32768 ? -32768 : s);
        }
      }
      _earshot_web_track_push(track, EarshotHost.scratch, frames);
      return true;
    },

    counts: function() {
      // Asked for while the module is short of memory too: the block is
      // taken once and kept.
      if (!EarshotHost.countsBlock) EarshotHost.countsBlock = _malloc(16);
      var p = EarshotHost.countsBlock;
      if (!p) throw new Error('the module is out of memory');
      _earshot_web_counts(p);
      var c = { vars: HEAP32[p >> 2], resources: HEAP32[(p >> 2) + 1],
                pending: HEAP32[(p >> 2) + 2], queued: HEAP32[(p >> 2) + 3],
                outbox: EarshotHost.outbox.length + (EarshotHost.delivering ? 1 : 0),
                fetching: Object.keys(EarshotHost.fetches).length,
                // The module's own threads (the speaker-model reader, the save
                // job): until they end, a message may still come from them.
                threads: PThread.runningWorkers.length };
      return c;
    }
  },

  earshot_js_deliver__deps: ['$EarshotHost'],
  earshot_js_deliver: function(ptr, length) {
    EarshotHost.deliver(EarshotHost.decode(ptr, length));
  },

  earshot_js_schedule__deps: ['$EarshotHost'],
  earshot_js_schedule: function() {
    // A message channel runs the work soon, without the clamping of timers.
    if (!EarshotHost.channel) {
      EarshotHost.channel = new MessageChannel();
      EarshotHost.channel.port1.onmessage = function() { _earshot_web_drain(); };
    }
    EarshotHost.channel.port2.postMessage(0);
  },

  earshot_js_timer__deps: ['earshot_web_timer'],
  earshot_js_timer: function(delay, item) {
    setTimeout(function() { _earshot_web_timer(item); }, delay);
  },

  earshot_js_fetch__deps: ['$EarshotHost'],
  earshot_js_fetch: function(id, ptr, length) {
    EarshotHost.startFetch(id, UTF8ToString(ptr, length));
  },

  earshot_js_abort_fetch__deps: ['$EarshotHost'],
  earshot_js_abort_fetch: function(id) {
    var controller = EarshotHost.fetches[id];
    if (controller) controller.abort();
  },

  earshot_js_storage__deps: ['$EarshotHost'],
  earshot_js_storage: function(ptr) {
    return EarshotHost.storage !== null && EarshotHost.storage === UTF8ToString(ptr) ? 1 : 0;
  }
});
