// The demo page: shows that it runs from the package and what it got over the bus through the page bridge.
(function() {
  function show(id, text) {
    var element = document.getElementById(id);
    if (element) element.textContent = text;
  }
  show('status', 'Script loaded from the package.');
  if (typeof UiContainer === 'undefined') {
    show('bridge', 'The page bridge is not available here.');
    return;
  }
  show('bridge', 'Asking the container for this window\'s id...');
  UiContainer.getWindowId(function(windowId) {
    show('window-id', windowId);
    // The host answers this query with the context it was started with (-context=...).
    var query = JSON.stringify({windowId: windowId});
    UiContainer.request('LumerisHost.Context', query, 5000, function(reply) {
      var context = reply;
      try { context = JSON.parse(reply).context; } catch (e) { /* shown as received */ }
      show('reply', context);
      show('bridge', 'Bus reply received.');
      document.getElementById('received').className = 'badge on';
    }, function(status) {
      show('reply', 'no reply (status ' + status + ')');
      show('bridge', 'The host did not answer (start it with -context=TEXT).');
    });
  }, function(status) {
    show('bridge', 'No window id (status ' + status + ').');
  });
})();
