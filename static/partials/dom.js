  // Shared by the same-origin page scripts: each includes this inside its own
  // function, so nothing here reaches the page's global names.
  const $ = (id) => document.getElementById(id);

  // el("li", {className: "x"}, "text", child): strings and numbers become
  // text nodes, so text written by other people is never read as markup.
  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(props || {})) {
      if (k === "onClick") node.addEventListener("click", v);
      else if (k === "dataset") Object.assign(node.dataset, v);
      else node[k] = v;
    }
    for (const c of children) {
      if (c === null || c === undefined || c === false) continue;
      node.append(typeof c === "string" || typeof c === "number" ? String(c) : c);
    }
    return node;
  }

  // A call to the relay: { status, ok, data }, data null when the answer
  // holds no JSON. Only a failed connection rejects.
  async function requestJSON(method, path, { body, token, headers, credentials } = {}) {
    const init = { method, headers: Object.assign({}, headers) };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    if (token) init.headers.Authorization = "Bearer " + token;
    if (credentials) init.credentials = credentials;
    const res = await fetch(path, init);
    let data = null;
    if (res.status !== 204) {
      try { data = await res.json(); } catch (e) { data = null; }
    }
    return { status: res.status, ok: res.ok, data };
  }
