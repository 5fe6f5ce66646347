import { render } from 'preact';
import { bridge, windowLabel } from './bridge';
import { Root } from './root';
import './styles.css';

// Connect at once: the native side sends window state and events only to a connected page.
bridge();
render(<Root label={windowLabel()} />, document.getElementById('root') as HTMLElement);
