// The media index in a browser: a page of its own, with no framework and
// no request outside this server. Every text from the index goes into the
// page as text (textContent), never as markup.
"use strict";

const PAGE = 100;          // items per page: a folder of any size is paged
const SEARCH_DELAY = 50;   // ms after the last keystroke
const view = document.getElementById("view");

// el("a", {href: "#/"}, "text", child...): an element, its children as text
// or nodes.
function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null) continue;
    if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value);
  }
  for (const child of children) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(child));
  }
  return node;
}

async function api(path) {
  const response = await fetch("/api/" + path, {credentials: "same-origin"});
  if (!response.ok) throw new Error((await response.text()).trim());
  return response.json();
}

function query(params) {
  return Object.entries(params)
      .filter(([, v]) => v !== undefined && v !== null && v !== "")
      .map(([k, v]) => encodeURIComponent(k) + "=" + encodeURIComponent(v))
      .join("&");
}

function show(...nodes) {
  view.replaceChildren(...nodes.filter((node) => node !== null &&
                                                  node !== undefined &&
                                                  node !== false));
  window.scrollTo(0, 0);
}

function failed(error) {
  show(el("p", {class: "note"}, "The index did not answer: " + error.message));
}

function size(bytes) {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let value = bytes, unit = 0;
  while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit++; }
  return (unit ? value.toFixed(1) : value) + " " + units[unit];
}

function duration(seconds) {
  const s = Math.round(seconds);
  return Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0");
}

function isPhoto(item) { return item.table === "photo"; }
// Photos and videos show as tiles: a thumbnail, or a video's poster.
function isTiled(item) { return item.table === "photo" || item.table === "video"; }

function thumb(item, label) {
  return "/thumb/" + item.id + "/" + label + "?v=" + item.mtime;
}

// A photo's tile: its thumbnail, or its name until one exists.
function tile(item) {
  const link = el("a", {href: "#/item/" + item.id, title: item.name});
  const placeholder = () =>
      link.replaceChildren(el("span", {class: "placeholder"}, item.name));
  const img = el("img", {src: thumb(item, "S"), alt: item.name,
                         loading: "lazy", onerror: placeholder});
  link.append(img);
  return link;
}

function row(item, roots) {
  if (item.kind === "folder") {
    const inside = roots ? insideOf(item, roots) : null;
    const href = inside === null ? "#/folder/" + item.id
                                 : folderLink(item.share, inside);
    return el("li", {}, el("a", {href}, item.name + "/"),
              el("span", {class: "meta"},
                 item.files + " files, " + item.folders + " folders"));
  }
  const what = [item.artist, item.album].filter(Boolean).join(" — ");
  return el("li", {},
            el("a", {href: "#/item/" + item.id}, item.title || item.name),
            what && el("span", {}, what),
            el("span", {class: "meta"},
               (item.duration ? duration(item.duration) + "  " : "") +
               size(item.size)));
}

// A list of items: the folders and other files as rows, photos as a grid.
function items(list, roots) {
  const photos = list.filter(isTiled);
  const others = list.filter((item) => !isTiled(item));
  return [others.length ? el("ul", {class: "list"},
                             ...others.map((item) => row(item, roots)))
                        : null,
          photos.length ? el("div", {class: "grid"}, ...photos.map(tile))
                        : null];
}

// Pages through a listing: `load(cursor)` gives a reply with "items",
// "total" and "next"; `head(reply)` the nodes above the pager and
// `render(items)` those below. `pages` holds the cursor and first
// position of each page shown so far.
async function paged(head, load, render, pages = [{cursor: "", first: 1}]) {
  const {cursor, first} = pages[pages.length - 1];
  const asked = location.hash;
  const reply = await load(cursor);
  if (location.hash !== asked) return;  // the user went on meanwhile
  const last = first + reply.items.length - 1;
  const pager = el("div", {class: "pager"},
      pages.length > 1 && el("button", {onclick: () =>
          paged(head, load, render, pages.slice(0, -1)).catch(failed)},
          "Previous"),
      el("span", {}, reply.total ? `${first}–${last} of ${reply.total}`
                                 : "Nothing here yet"),
      reply.next && el("button", {onclick: () =>
          paged(head, load, render,
                [...pages, {cursor: reply.next, first: last + 1}])
              .catch(failed)}, "Next"));
  show(...[].concat(head(reply), pager, render(reply.items)));
}

async function shares() {
  const reply = await api("shares?" + query({limit: 500}));
  const indexed = reply.items.filter((share) => share.indexed);
  show(el("h2", {}, "Shares"),
       indexed.length
           ? el("ul", {class: "list"}, ...indexed.map((share) =>
                 el("li", {},
                    el("a", {href: folderLink(share.name, "")}, share.name),
                    el("span", {class: "meta"},
                       share.files + " files, " + share.state))))
           : el("p", {class: "note"}, "No share is indexed."));
}

// Where each indexed share lies on disk, asked once: folders are shown and
// linked by their paths inside their shares.
let sharePaths = null;
async function shareRoots() {
  if (!sharePaths) {
    const reply = await api("shares?" + query({limit: 500}));
    sharePaths = Object.fromEntries(reply.items.map((s) => [s.name, s.path]));
  }
  return sharePaths;
}

function folderLink(share, inside) {
  return "#/share/" + [share, ...(inside ? inside.split("/") : [])]
      .map(encodeURIComponent).join("/");
}

// The path of `item` inside its share, or null when it is not known.
function insideOf(item, roots) {
  const root = roots[item.share];
  if (!item.path || !root) return null;
  return item.path === root ? "" : item.path.startsWith(root + "/")
      ? item.path.slice(root.length + 1) : null;
}

// The breadcrumbs of a folder: the shares, the share, each folder down.
function crumbs(share, inside) {
  const nodes = [el("a", {href: "#/"}, "Shares"),
                 el("a", {href: folderLink(share, "")}, share)];
  const names = inside ? inside.split("/") : [];
  names.forEach((name, i) => nodes.push(
      el("a", {href: folderLink(share, names.slice(0, i + 1).join("/"))}, name)));
  const here = nodes.pop();
  return el("div", {class: "crumbs"}, ...nodes,
            el("span", {}, here.textContent));
}

async function folder(by) {
  const roots = await shareRoots();
  await paged((reply) => {
                const inside = insideOf(reply.folder, roots);
                return inside === null
                    ? el("div", {class: "crumbs"},
                         el("a", {href: "#/"}, "Shares"),
                         el("span", {}, reply.folder.name))
                    : crumbs(reply.folder.share, inside);
              },
              (cursor) => api("folder?" + query({...by, cursor, limit: PAGE})),
              (list) => items(list, roots));
}

async function table(name, sort, descending) {
  await paged(() => el("h2", {}, name[0].toUpperCase() + name.slice(1)),
              (cursor) => api("table?" + query({table: name, sort, cursor,
                                                 limit: PAGE,
                                                 descending: descending ? 1 : ""})),
              (list) => name === "music" ? albums(list) : items(list));
}

// Tracks grouped by artist, then album, in the order they come.
function albums(list) {
  const nodes = [];
  let artist = null, album = null, tracks = null;
  for (const track of list) {
    const by = track.album_artist || track.artist || "Unknown artist";
    if (by !== artist) { artist = by; album = null; nodes.push(el("h2", {}, by)); }
    if ((track.album || "") !== album) {
      album = track.album || "";
      tracks = el("ul", {class: "list"});
      nodes.push(el("h3", {}, album || "No album"), tracks);
    }
    tracks.append(row(track));
  }
  return nodes;
}

const FIELDS = {
  music: ["artist", "album", "album_artist", "genre", "year", "track", "disc",
          "duration"],
  video: ["duration", "width", "height"],
  photo: ["taken", "width", "height"],
};
// The media record's fields worth showing, by its own names.
const MEDIA_FIELDS = [["szContainerType", "container"],
                      ["szVideoCodec", "video codec"],
                      ["szAudioCodec", "audio codec"], ["szMake", "camera"],
                      ["szModel", "model"], ["szExposure", "exposure"],
                      ["szAperture", "aperture"], ["iso", "ISO"]];

async function item(id) {
  const reply = await api("item/" + id);
  const it = reply.item;
  const facts = el("dl");
  const fact = (name, value) => {
    if (value === undefined || value === null || value === "" || value === 0)
      return;
    facts.append(el("dt", {}, name), el("dd", {}, String(value)));
  };
  for (const key of FIELDS[it.table] || []) {
    fact(key.replace("_", " "), key === "duration" && it[key]
         ? duration(it[key]) : it[key]);
  }
  for (const [key, label] of MEDIA_FIELDS) fact(label, it.media && it.media[key]);
  fact("size", size(it.size));
  fact("modified", new Date(it.mtime * 1000).toLocaleString());
  fact("path", it.path);
  if (it.state !== "parsed") fact("state", it.state + (it.reason ? ": " + it.reason : ""));
  let player = null;
  if (it.table === "music") {
    player = el("audio", {controls: "", preload: "metadata", src: "/media/" + it.id});
  } else if (it.table === "video") {
    // Its copy for the web when one was made, else the file itself. The
    // note shows only when the copy is needed and is not there (yet).
    const waiting = it.web_copy === "queued" || it.web_copy === "not_queued";
    const note = el("p", {class: "note", hidden: ""},
                    "This video needs a copy for the web, which is not " +
                    "made yet: it may not play until then.");
    player = el("div", {},
        el("video", {controls: "", preload: "metadata", poster: thumb(it, "B")},
           el("source", {src: "/web/" + it.id, type: "video/mp4",
                         onerror: () => { if (waiting) note.hidden = false; }}),
           el("source", {src: "/media/" + it.id})),
        note);
  } else if (isPhoto(it)) {
    player = el("img", {class: "large", alt: it.name, src: thumb(it, "XL"),
                        onerror: (event) => event.target.replaceWith(
                            el("p", {class: "note"}, "No large thumbnail yet."))});
  }
  show(el("div", {class: "item"},
          el("div", {class: "crumbs"}, el("a", {href: "#/folder/" + it.folder},
                                          "Its folder")),
          el("h1", {}, it.title || it.name), player, facts));
}

async function search(words) {
  await paged(() => el("h2", {}, "Search: " + words),
              (cursor) => api("search?" + query({q: words, cursor, limit: PAGE})),
              (list) => items(list, null));
}

function route() {
  const parts = location.hash.replace(/^#\/?/, "").split("/")
      .map(decodeURIComponent);
  const [kind, first] = parts;
  const rest = parts.slice(2).join("/");
  let done;
  if (kind === "share") done = folder({share: first, path: rest});
  else if (kind === "folder") done = folder({id: first});
  else if (kind === "item") done = item(first);
  else if (kind === "music") done = table("music", "artist");
  else if (kind === "photos") done = table("photo", "date", true);
  else if (kind === "videos") done = table("video", "title");
  else if (kind === "search") done = search(parts.slice(1).join("/"));
  else done = shares();
  done.catch(failed);
}

// Search as you type: the results once typing pauses.
let typing = null;
document.getElementById("search").addEventListener("input", (event) => {
  clearTimeout(typing);
  const words = event.target.value.trim();
  typing = setTimeout(() => {
    if (words) location.hash = "#/search/" + encodeURIComponent(words);
  }, SEARCH_DELAY);
});

// The status strip: each share's state, with a bar while work is pending;
// asked again soon while the index is busy, rarely when idle.
async function status() {
  let idle = true;
  try {
    const reply = await api("status");
    idle = reply.idle;
    const strip = document.getElementById("status");
    strip.replaceChildren(...(reply.shares || []).map((share) => {
      const busy = share.pending > 0 || share.state === "scanning" ||
                   share.state === "waiting";
      return el("span", {class: "share"}, share.name + ": " + share.state,
                busy && el("progress", {max: Math.max(share.files, 1),
                                        value: share.files - share.pending}));
    }));
  } catch (error) {
    document.getElementById("status").textContent =
        "The index daemon does not answer.";
  }
  setTimeout(status, idle ? 15000 : 2000);
}

window.addEventListener("hashchange", route);
route();
status();
