// The account and cloud-scene panel. This place holder renders nothing; the
// panel itself comes with the cloud functions. The page mounts it into the
// cloud section of its side bar with the `cloudbridge` web-channel object
// (null without one) and these options:
//   t(key, values)      text of the current language (the key when missing)
//   getDoc()            the scene document as it stands
//   hasContent()        whether replacing the scene needs a question
//   toast(msg)          shows a toast message
//   onShow()            brings the panel into view
// It returns a handle whose optional methods the window's Cloud menu reaches
// through the page's file menu hook: refresh() (open: the list of cloud
// scenes), promptSaveNew(name) (save), showAuth() (account), and
// onLocale() after a language switch.
export function mountCloudPanel(container, cloudbridge, options) { // eslint-disable-line no-unused-vars
  return {};
}
